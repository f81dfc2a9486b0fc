// A page that paints nothing of its own: what the window shows is the web view's background.
// It tells the back end once it has loaded.
const api = window.__TALVORN__;
if (api) api.invoke("loaded", {});
