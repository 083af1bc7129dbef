// TLS client authentication with the key in the token: openssl s_server asks
// for a client certificate from a test CA, gnutls-cli answers with pkcs11:
// URLs through the module (given as its provider, so nothing machine-wide is
// configured).
#include "outside_loaders.h"
#include "tls_fixture.h"

namespace {

using namespace p11test;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_SKIP_WHEN_OUTSIDE_PROGRAMS_CANNOT_LOAD_US();
    dir = m.root / "tls";
    MakeTlsSet(m, dir);
  }

  Result Client(int port) {
    // gnutls-cli's own PIN prompt takes the PIN from here.
    ::setenv("GNUTLS_PIN", kPin, 1);
    return p11test::Run(
        {KS_GNUTLS_CLI, "--provider", KS_PKCS11_MODULE, "--x509cafile", (dir / "ca.pem").string(),
         "--x509certfile", "pkcs11:token=TLS;object=Token%20Holder;type=cert", "--x509keyfile",
         "pkcs11:token=TLS;object=Token%20Holder;type=private", "-p", std::to_string(port),
         "localhost"},
        dir);
  }

  Machine& m = Machine::Get();
  fs::path dir;
};

TEST_F(TlsTest, ServerSeesTheTokensCertificateAndTheKeySignsInTheChip) {
  m.Insert(dir / "token.img");
  const int port = FreePort();
  Server server(dir, port, {"-naccept", "1"});
  Result client = Client(port);
  EXPECT_EQ(client.code, 0) << client.out;
  EXPECT_NE(client.out.find("Handshake was completed"), std::string::npos) << client.out;
  EXPECT_TRUE(server.Saw(kHolderSubject, std::chrono::seconds(5))) << server.Log();
}

TEST_F(TlsTest, WithTheTokenRemovedTheHandshakeFailsCleanly) {
  m.Insert(dir / "token.img");
  Result removed = m.Tokenctl({"remove", "--reader", kReader});
  ASSERT_EQ(removed.code, 0) << removed.out;
  const int port = FreePort();
  Server server(dir, port, {"-naccept", "1"});
  Result client = Client(port);
  EXPECT_NE(client.code, 0) << client.out;
  EXPECT_LT(client.code, 128);  // an error exit, not a signal
  EXPECT_EQ(client.out.find("Handshake was completed"), std::string::npos) << client.out;
  // It failed at the token, not at the network.
  EXPECT_EQ(client.out.find("Could not connect"), std::string::npos) << client.out;
}

}  // namespace
