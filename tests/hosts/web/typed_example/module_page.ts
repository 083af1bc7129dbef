// A bank page using the ES module build of the installed package: the
// types must accept what the library accepts and refuse what it refuses.
import opalgate from "opalgate";

export async function listCertificates(): Promise<string[]> {
  opalgate.configure({ timeout: 10000 });
  const count: opalgate.Answer<number> = await opalgate.GetDeviceCount();
  if (count.hr !== "S_OK" || count.result === undefined) return [];
  const names = await opalgate.getAllCertCn({ timeout: 5000 });
  return names.result ? names.result.split("|") : [];
}

export async function checkPin(cn: string, pin: string, signal: AbortSignal): Promise<string> {
  try {
    const answer = await opalgate.VerifyPin(cn, pin, { signal });
    if (answer.result === 0) return "accepted";
    const left: number | undefined = (await opalgate.getPinInfoByCN(cn)).result;
    return `wrong, ${left} left`;
  } catch (e) {
    if (e instanceof opalgate.Error) {
      const code: opalgate.ErrorCode = e.code;
      return code === "timeout" || code === "aborted" ? "cancelled" : code;
    }
    throw e;
  }
}

export async function misuse(): Promise<void> {
  // Optional arguments may be left out, with or without options after them.
  await opalgate.HCOMGetKeyLabel();
  await opalgate.HCOMGetKeyLabel("0");
  await opalgate.HCOMGetKeyLabel({ timeout: 100 });
  await opalgate.GetLastErrorString(1004, { timeout: 100 });
  const ids: (string | null)[] | undefined = (await opalgate.getIDs()).result;
  void ids;
  // A method without a result has no `result`.
  const done = await opalgate.changePassword("KSE2E0001", "111111", "222222");
  // @ts-expect-error changePassword gives no result
  void done.result;
  // @ts-expect-error a required argument left out
  await opalgate.VerifyPin("Alice");
  // @ts-expect-error a number where the control takes text
  await opalgate.VerifyPin("Alice", 123456);
  // @ts-expect-error text where the control takes a number
  await opalgate.GetLastErrorString("1004");
  // @ts-expect-error no such method
  await opalgate.GetDeviceCounts();
  // @ts-expect-error a text result is not a number
  const wrong: number | undefined = (await opalgate.GetCntlVersion()).result;
  void wrong;
  // @ts-expect-error not a call option
  await opalgate.GetDeviceCount({ retries: 3 });
  // @ts-expect-error not a page error code
  const code: opalgate.ErrorCode = "no-such-code";
  void code;
}
