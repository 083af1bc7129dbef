// Types of the package's module entry (import opalgate from "opalgate"):
// those of opalgate.mjs, kept in opalgate.d.mts.
export { default, opalgate } from "./opalgate.mjs";
