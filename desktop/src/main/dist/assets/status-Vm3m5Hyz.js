// The desktop's own status page: it shows the state of the local runtime
// that the desktop reported at start-up and offers to retry a failed start.
// Commands go through the shell's invoke bridge.

const STATUS_KEY = "__KELTO_PACKAGED_RUNTIME_STATUS__";
const SESSION_KEY = "__KELTO_PACKAGED_RUNTIME_SESSION_ID";

async function invoke(command, args) {
  const response = await fetch(`ipc://localhost/${command}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args ?? {}),
  });
  const text = await response.text();
  const value = text ? JSON.parse(text) : null;
  if (!response.ok) {
    throw new Error(typeof value === "string" ? value : "request_failed");
  }
  return value;
}

function parseStatus(text) {
  if (typeof text !== "string" || text.length === 0) return null;
  try {
    const record = JSON.parse(text);
    return record && typeof record === "object" ? record : null;
  } catch {
    return null;
  }
}

const STAGE_TEXT = {
  starting: "The local runtime is starting.",
  ready: "The local runtime is running.",
  failed: "The local runtime could not start.",
  stopped: "The local runtime is stopped.",
};

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function render(root, status, note) {
  root.replaceChildren();
  const card = element("main", "status-card");
  card.append(element("h1", "status-title", "KELTO"));
  const stage = status && typeof status.stage === "string" ? status.stage : null;
  card.append(
    element("p", "status-stage", stage ? STAGE_TEXT[stage] ?? `Runtime stage: ${stage}` : "The runtime status is not available."),
  );
  if (status && typeof status.reason_code === "string" && status.reason_code !== "") {
    card.append(element("p", "status-reason", `Reason: ${status.reason_code}`));
  }
  if (stage === "failed") {
    const retry = element("button", "status-retry", "Retry");
    retry.addEventListener("click", async () => {
      retry.disabled = true;
      try {
        const session = globalThis[SESSION_KEY];
        await invoke("retry_packaged_runtime_command", { expectedSessionId: typeof session === "string" ? session : "" });
        render(root, await currentStatus(), "Retry started.");
      } catch (error) {
        render(root, status, `Retry refused: ${error.message}`);
      }
    });
    card.append(retry);
  }
  if (note) card.append(element("p", "status-note", note));
  root.append(card);
}

async function currentStatus() {
  try {
    return parseStatus(await invoke("read_packaged_runtime_status_command", {}));
  } catch {
    return parseStatus(globalThis[STATUS_KEY]);
  }
}

const root = document.getElementById("root");
render(root, parseStatus(globalThis[STATUS_KEY]));
currentStatus().then((status) => render(root, status));
