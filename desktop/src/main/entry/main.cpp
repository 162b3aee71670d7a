// kelto-desktop: the process entry point.

#include "main/entry/process_entry.hpp"

int main(int argc, char** argv) { return kelto::process_entry::run_process(argc, argv); }
