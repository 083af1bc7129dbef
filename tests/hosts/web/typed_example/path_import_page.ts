// A page that imports the module build by its path, as `<script type="module">`
// pages do: its types come from opalgate.d.mts beside it.
import opalgate from "./node_modules/opalgate/opalgate.mjs";

export async function logIn(nonce: string): Promise<string> {
  const status: opalgate.Status = await opalgate.status();
  if (!status.allowed) return "not allowed";
  try {
    const token: opalgate.AuthenticationToken = await opalgate.authenticate(nonce, { lang: "zh", timeout: 60000 });
    return token.format === "web-eid:1.0" ? token.signature : "";
  } catch (e) {
    if (e instanceof opalgate.Error && e.code === "pin-wait") return `wait ${e.wait ?? 0} ms`;
    if (e instanceof opalgate.Error && e.code === "pin-wrong") return `${e.retriesLeft ?? "?"} left`;
    throw e;
  }
}

export async function signHash(hash: string): Promise<string> {
  const { certificate, supportedSignatureAlgorithms } = await opalgate.getSigningCertificate();
  const first: opalgate.SignatureAlgorithm | undefined = supportedSignatureAlgorithms[0];
  const { signature } = await opalgate.sign(certificate, hash, first ? first.hashFunction : "SHA-256");
  // @ts-expect-error not a hash function of sign()
  await opalgate.sign(certificate, hash, "MD5");
  // @ts-expect-error the nonce is a string
  await opalgate.authenticate(42);
  return signature;
}
