// The dashboard's few behaviours: actions through the JSON API, live status,
// reports, tokens, copying and the log's automatic refresh. No inline script:
// the page's content security policy allows only this file.
"use strict";

const csrfToken = document.querySelector('meta[name="csrf-token"]').content;
const STATUS_POLL_MS = 3000;
const LOG_REFRESH_MS = 5000;

async function api(method, url, body) {
  const init = { method, headers: { "X-CSRF-Token": csrfToken }, credentials: "same-origin" };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const response = await fetch(url, init);
  if (!response.ok) {
    let problem = {};
    try { problem = await response.json(); } catch (_) { /* not JSON: fall back to the status */ }
    throw new Error(problem.detail || problem.title || `${response.status} ${response.statusText}`);
  }
  return response.status === 204 ? null : response.json();
}

function notify(text, isError) {
  const notice = document.getElementById("notice");
  notice.textContent = text;
  notice.classList.toggle("problem", Boolean(isError));
}

function formatTime(iso) {
  return iso ? iso.replace("T", " ").slice(0, 19) : "-";
}

function showStatus(status) {
  const list = document.querySelector("[data-live-status]");
  if (!list || !status) return;
  for (const cell of list.querySelectorAll("[data-field]")) {
    const value = status[cell.dataset.field];
    cell.textContent = cell.dataset.field === "last_update" ? formatTime(value) : String(value);
  }
}

// Buttons that call the API: data-api="METHOD URL", optional data-body (JSON),
// data-confirm (a question), data-done (the message), data-after (what follows).
async function runAction(button) {
  if (button.dataset.confirm && !window.confirm(button.dataset.confirm)) return;
  const [method, url] = button.dataset.api.split(" ");
  const body = button.dataset.body ? JSON.parse(button.dataset.body) : undefined;
  button.disabled = true;
  try {
    const result = await api(method, url, body);
    const after = button.dataset.after;
    if (after === "status") showStatus(result);
    if (after === "check") {
      const cell = button.closest("tr").querySelector("[data-check-result]");
      cell.textContent = result.valid ? "valid" : "not valid";
    }
    if (after === "reload") {
      sessionStorage.setItem("velkor-notice", button.dataset.done || "Done.");
      window.location.reload();
      return;
    }
    notify(button.dataset.done || "Done.");
  } catch (error) {
    notify(error.message, true);
  } finally {
    button.disabled = false;
  }
}

async function copyFrom(id) {
  const source = document.getElementById(id);
  const text = "value" in source ? source.value : source.textContent;
  try {
    await navigator.clipboard.writeText(text);
    notify("Copied.");
  } catch (_) {
    // Clipboard refused (no permission): leave the text selected for Ctrl+C.
    const range = document.createRange();
    range.selectNodeContents(source);
    window.getSelection().removeAllRanges();
    window.getSelection().addRange(range);
    if (source.select) source.select();
    notify("Press Ctrl+C to copy the selected text.");
  }
}

document.addEventListener("click", (event) => {
  const action = event.target.closest("button[data-api]");
  if (action) runAction(action);
  const copy = event.target.closest("button[data-copy]");
  if (copy) copyFrom(copy.dataset.copy);
});

// Report forms: "Show report" fetches the text to copy, "Send" sends it to the server.
document.addEventListener("submit", async (event) => {
  const form = event.target;
  if (form.dataset.report) {
    event.preventDefault();
    const send = event.submitter && event.submitter.value === "send";
    const message = form.elements.message.value;
    try {
      if (send) {
        await api("POST", form.dataset.report + "/send", { message });
        notify("Report sent to the server.");
      } else {
        const result = await api("POST", form.dataset.report, { message });
        form.querySelector("#report-text").textContent = result.report;
        form.querySelector(".report-output").hidden = false;
        notify("Report ready to copy.");
      }
    } catch (error) {
      notify(error.message, true);
    }
  } else if (form.id === "create-token") {
    event.preventDefault();
    const name = form.elements.name.value.trim();
    try {
      const created = await api("POST", "/api/v1/tokens", { name: name || null });
      document.getElementById("new-token-value").value = created.api_token;
      document.getElementById("new-token").hidden = false;
      await refreshTokens();
      notify(`Created API token '${created.name}'.`);
    } catch (error) {
      notify(error.message, true);
    }
  }
});

// The list as the server renders it, so its markup lives in the template only.
async function refreshTokens() {
  const response = await fetch("/tokens", { credentials: "same-origin" });
  const fresh = new DOMParser().parseFromString(await response.text(), "text/html");
  document.getElementById("token-list-section").replaceWith(fresh.getElementById("token-list-section"));
}

function pollStatus() {
  if (!document.querySelector("[data-live-status]")) return;
  setInterval(async () => {
    if (document.hidden) return;
    try { showStatus(await api("GET", "/api/v1/sync/status")); } catch (_) { /* next poll tries again */ }
  }, STATUS_POLL_MS);
}

function refreshLogs() {
  const list = document.getElementById("log-records");
  const toggle = document.getElementById("auto-refresh");
  if (!list || !toggle) return;
  let timer = null;
  async function load() {
    try {
      const records = await api("GET", `/api/v1/logs/${list.dataset.service}?n=${list.dataset.n}`);
      list.replaceChildren(...records.map((record) => {
        const item = document.createElement("li");
        item.appendChild(document.createElement("pre")).textContent = record;
        return item;
      }));
    } catch (error) {
      notify(error.message, true);
    }
  }
  toggle.addEventListener("change", () => {
    clearInterval(timer);
    timer = toggle.checked ? setInterval(load, LOG_REFRESH_MS) : null;
    if (toggle.checked) load();
  });
}

document.addEventListener("DOMContentLoaded", () => {
  const pending = sessionStorage.getItem("velkor-notice");
  if (pending) {
    sessionStorage.removeItem("velkor-notice");
    notify(pending);
  }
  pollStatus();
  refreshLogs();
});
