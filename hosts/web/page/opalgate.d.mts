// Types of opalgate.mjs, the ES module build, found by TypeScript beside it
// (import opalgate from "./opalgate.mjs"): the same object as the global of
// opalgate.d.ts.
/// <reference path="./opalgate.d.ts" />
declare const opalgateModule: opalgate.Opalgate;
export default opalgateModule;
export { opalgateModule as opalgate };
