// The shell's test page. When the command "test_mode" answers true it checks the script
// interface by itself and reports to the command "report"; otherwise it only shows what it
// finds, and a test drives window.__TALVORN__ directly.
const show = (id, text, ok) => {
  const node = document.getElementById(id);
  node.textContent = text;
  node.className = ok ? "ok" : "bad";
};

async function selfTest(api) {
  const results = {};
  // A link for a new window goes to the default handler; a plain click on an outside link
  // leaves the page where it is.
  document.getElementById("outside").click();
  document.getElementById("outside-plain").click();
  try {
    const answer = await api.invoke("echo", { text: "héllo", n: 7 });
    results.roundtrip = answer;
    show("roundtrip", "round trip: " + JSON.stringify(answer), true);
  } catch (error) {
    results.roundtrip_error = String(error);
    show("roundtrip", "round trip failed: " + error, false);
  }
  try {
    await api.invoke("fail", {});
    results.rejection = null;
  } catch (error) {
    results.rejection = error;
    show("rejection", "rejection: " + error, true);
  }
  try {
    await api.invoke("no_such_command", {});
  } catch (error) {
    results.unknown = error;
  }
  const received = new Promise((resolve) => {
    const unlisten = api.listen("test-event", (payload) => {
      unlisten();
      resolve(payload);
    });
  });
  await api.invoke("emit", { payload: { n: 1, text: "from the back end" } });
  results.event = await received;
  show("event", "event: " + JSON.stringify(results.event), true);
  results.version = await api.app.getVersion();
  show("version", "version: " + results.version, true);
  try {
    await api.invoke("plugin:deep-link|get_current", {});
  } catch (error) {
    results.plugin_name = error;
  }
  try {
    await api.opener.openUrl("file:///etc/passwd");
  } catch (error) {
    results.opener_refusal = error;
  }
  results.inline_script = document.getElementById("inline").textContent;
  results.origin = window.location.origin;
  results.still_on_page = window.location.href;
  await api.invoke("report", { results });
}

const api = window.__TALVORN__;
show("interface", api ? "interface: present" : "interface: missing", !!api);
if (api) {
  api.invoke("test_mode", {}).then(
    (wanted) => {
      if (wanted === true) {
        selfTest(api).catch((error) => show("interface", "self test failed: " + error, false));
      }
    },
    () => {}
  );
}
