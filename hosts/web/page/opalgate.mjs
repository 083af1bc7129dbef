// opalgate.js as an ES module: the same script, run once, its object the
// default export.
//   import opalgate from "./opalgate.mjs";
import "./opalgate.js";

const opalgate = globalThis.opalgate;
export default opalgate;
export { opalgate };
