export { BusRegistry, QuantumBus, type BusListener } from "./bus";
export {
  nucleus,
  quark,
  fusion,
  registerKind,
  resolveKind,
  joinKinds,
  isCell,
  type Cell,
  type CellPlugin,
  type CellListener,
  type KindRegistry,
  type NucleusOptions,
} from "./quark";
export {
  atom,
  orbit,
  ORBIT,
  computedPlugin,
  conventionsPlugin,
  registerModelKind,
  type AtomFactory,
  type AtomOptions,
  type ModelHandle,
  type ModelInstance,
  type ModelPlugin,
} from "./atom";
export { installVueBridge, vueBridgePlugin, VUE_BRIDGE_SYMBOL } from "./vue";
export { fx, Stream, type Source } from "./fx";

// The name the telemetry service prints for this layer.
export const STATE_LAYER_NAME = "Nucleus";
