"""Choice of the local engine and its binding for one purpose."""

PURPOSES = ("workflow_page_read", "find_by_meaning")
CATALOG_MODEL_ID = "norrel-flash"
