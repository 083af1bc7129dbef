// A bank's enrolment with the real tools: a key pair made in the chip with
// the bank's ID and label, a PKCS#10 request signed by that key through
// OpenSSL's pkcs11 engine, the test CA's certificate stored beside the key,
// and then the certificate at work: S/MIME decryption in the chip (openssl
// cms through the engine), TLS client authentication (gnutls-cli), and the
// middleware that Kestrand and the control read certificates through.
#include <dlfcn.h>

#include "outside_loaders.h"
#include "tls_fixture.h"
#include "vendor/middleware.h"

namespace {

using namespace p11test;

class EnrolmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_SKIP_WHEN_OUTSIDE_PROGRAMS_CANNOT_LOAD_US();
    dir = m.root / "tls";
    MakeTlsSet(m, dir);
    // The engine finds the module through its configuration; the engine
    // given with -engine is then the default for every key of the command.
    conf = dir / "engine.cnf";
    WriteAll(conf, std::string("openssl_conf = init\n[init]\nengines = engines\n"
                               "[engines]\npkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\n"
                               "MODULE_PATH = ") +
                       KS_PKCS11_MODULE + "\ninit = 0\n");
    ::setenv("GNUTLS_PIN", kPin, 1);
    void* middleware = dlopen(KS_MIDDLEWARE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(middleware) << dlerror();
    readCert = reinterpret_cast<PFN_HC_ReadCert>(dlsym(middleware, "HC_ReadCert"));
    ASSERT_TRUE(readCert);
  }

  // `engine`: with the configuration that names the module (the CA's own
  // commands run without it).
  Result OpenSsl(std::vector<std::string> args, bool engine = false) {
    args.insert(args.begin(), KS_OPENSSL);
    if (engine) ::setenv("OPENSSL_CONF", conf.c_str(), 1);
    Result r = p11test::Run(args, dir);
    ::unsetenv("OPENSSL_CONF");
    return r;
  }
  std::string Uri(const std::string& id, const char* type) const {
    return "pkcs11:token=T2;id=" + id + ";type=" + type + ";pin-value=" + kPin;
  }

  Machine& m = Machine::Get();
  fs::path dir, conf;
  PFN_HC_ReadCert readCert = nullptr;
};

struct KeyCase {
  const char* keyType;  // pkcs11-tool's --key-type
  const char* usage;    // its usage flags (its EC default asks for ECDH, which the chip lacks)
  const char* id;       // hex, as pkcs11-tool takes it
  const char* uriId;    // the same, as a pkcs11: URI writes it
  bool decrypts;
};

TEST_F(EnrolmentTest, KeyMadeInTheChipGetsItsCertificateWhichThenDecryptsAndAuthenticates) {
  const KeyCase cases[] = {
      {"rsa:2048", "--usage-decrypt", "0e11", "%0e%11", true},
      // EC keys are what vanished when the engine was the default.
      {"EC:prime256v1", "--usage-sign", "ec01", "%ec%01", false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.keyType);
    m.Insert(m.smallImage);
    const std::string d = dir.string() + "/";
    const std::string holder = std::string("Enrolled ") + c.id;
    Result gen = m.Tool({"--login", "--pin", kPin, "--keypairgen", "--key-type", c.keyType, c.usage,
                         "--usage-sign", "--id", c.id, "--label", holder});
    ASSERT_EQ(gen.code, 0) << gen.out;

    Result req = OpenSsl(
        {"req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key", Uri(c.uriId, "private"),
         "-subj", "/CN=" + holder + "/O=Example Bank", "-out", d + "req.pem"},
        true);
    ASSERT_EQ(req.code, 0) << req.out;
    // The request carries the chip's key and its signature holds.
    Result check = OpenSsl({"req", "-in", d + "req.pem", "-verify", "-noout"});
    ASSERT_EQ(check.code, 0) << check.out;

    WriteAll(dir / "ext.cnf",
             "keyUsage = digitalSignature, keyEncipherment\n"
             "extendedKeyUsage = clientAuth, emailProtection\n");
    Result sign = OpenSsl({"x509", "-req", "-in", d + "req.pem", "-CA", d + "ca.pem", "-CAkey",
                           d + "ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "ext.cnf",
                           "-out", d + "enrolled.pem"});
    ASSERT_EQ(sign.code, 0) << sign.out;
    ASSERT_EQ(
        OpenSsl({"x509", "-in", d + "enrolled.pem", "-outform", "DER", "-out", d + "enrolled.der"})
            .code,
        0);

    Result store = m.Tool({"--login", "--pin", kPin, "--write-object", d + "enrolled.der", "--type",
                           "cert", "--id", c.id, "--label", holder});
    ASSERT_EQ(store.code, 0) << store.out;
    Result list = m.Tool({"--list-objects", "--type", "cert"});
    EXPECT_NE(list.out.find("label:      " + holder), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(std::string("ID:         ") + c.id), std::string::npos) << list.out;
    // Where the middleware (Kestrand's certificate page, the control's
    // certificate methods) reads it: the key's container, by its name.
    std::vector<uint8_t> read(8192);
    uint32_t length = static_cast<uint32_t>(read.size());
    ASSERT_EQ(readCert(nullptr, kReader, holder.c_str(), c.decrypts ? 1 : 2, read.data(), &length),
              VR_OK);
    read.resize(length);
    EXPECT_EQ(std::string(read.begin(), read.end()), ReadAll(dir / "enrolled.der"));
    // A second certificate for the same key has no place in its container.
    Result again = m.Tool({"--login", "--pin", kPin, "--write-object", d + "enrolled.der", "--type",
                           "cert", "--id", c.id});
    EXPECT_NE(again.code, 0) << again.out;

    if (c.decrypts) {
      const std::string message = "Statement for " + holder;
      WriteAll(dir / "message.txt", message);
      // PKCS#1 v1.5 (cms's default) and OAEP with SHA-256.
      const std::vector<std::vector<std::string>> paddings = {
          {}, {"-keyopt", "rsa_padding_mode:oaep", "-keyopt", "rsa_oaep_md:sha256"}};
      for (const auto& padding : paddings) {
        SCOPED_TRACE(padding.empty() ? "pkcs1" : "oaep");
        std::vector<std::string> encrypt = {"cms",  "-encrypt",       "-in",    d + "message.txt",
                                            "-out", d + "message.p7", "-recip", d + "enrolled.pem"};
        encrypt.insert(encrypt.end(), padding.begin(), padding.end());
        encrypt.push_back("-aes256");
        ASSERT_EQ(OpenSsl(encrypt).code, 0);
        fs::remove(dir / "plain.txt");
        Result decrypt = OpenSsl({"cms", "-decrypt", "-engine", "pkcs11", "-keyform", "engine",
                                  "-inkey", Uri(c.uriId, "private"), "-recip", d + "enrolled.pem",
                                  "-in", d + "message.p7", "-out", d + "plain.txt"},
                                 true);
        EXPECT_EQ(decrypt.code, 0) << decrypt.out;
        EXPECT_EQ(ReadAll(dir / "plain.txt"), message);
      }
    }

    const int port = FreePort();
    Server server(dir, port, {"-naccept", "1"});
    Result client = p11test::Run(
        {KS_GNUTLS_CLI, "--provider", KS_PKCS11_MODULE, "--x509cafile", d + "ca.pem",
         "--x509certfile", "pkcs11:token=T2;id=" + std::string(c.uriId) + ";type=cert",
         "--x509keyfile", "pkcs11:token=T2;id=" + std::string(c.uriId) + ";type=private", "-p",
         std::to_string(port), "localhost"},
        dir);
    EXPECT_NE(client.out.find("Handshake was completed"), std::string::npos) << client.out;
    EXPECT_TRUE(server.Saw("CN = " + holder, std::chrono::seconds(5))) << server.Log();
  }
}

}  // namespace
