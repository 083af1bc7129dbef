// A page that loads opalgate.js as a classic script and uses the global.
/// <reference path="node_modules/opalgate/opalgate.d.ts" />

async function showVersion(): Promise<void> {
  await opalgate.ready();
  const version = await opalgate.GetCntlVersion({ timeout: 2000 });
  const text: string = version.result ?? "unknown";
  const hr: opalgate.Hr = version.hr;
  document.title = `${text} ${hr}`;
  const settings: opalgate.Settings = opalgate.configure();
  void settings.timeout;
}
void showVersion;
