import { createApp } from "vue";
import PrimeVue from "primevue/config";
import { addCollection } from "@iconify/vue";
import mdiIcons from "virtual:mdi-icons";
import App from "./screens/App.vue";
import "leaflet/dist/leaflet.css";
import "./theme/app-root.css";
import "./style.css";
import { PRIMEVUE_THEME } from "./theme/preset";
import { installVueBridge } from "./state";
import { startUavService } from "./stores/uav";

// Cells keep the kind registry they were made with, so the bridge must be in place before any
// store exists.
installVueBridge();
// Before anything is drawn: an icon found registered is never fetched.
addCollection(mdiIcons);
startUavService();
const app = createApp(App);
app.use(PrimeVue, { theme: PRIMEVUE_THEME });
app.mount("#app");
