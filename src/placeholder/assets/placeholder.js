// Stand-in page of a build without the front end: shows that the bridge answers.
const ipc = window.__BRANTOVER_IPC__;
const slot = document.getElementById("node-id");
if (ipc && slot) {
  ipc.invoke("get_node_id", {}).then((id) => { slot.textContent = id; },
                                     (e) => { slot.textContent = String(e); });
}
