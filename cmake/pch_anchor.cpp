// Anchors the precompiled headers shared by the desktop areas and by the
// test executables.
