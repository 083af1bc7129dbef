// The reader module with pcscd's readers: listing beside the virtual readers,
// presence and change callbacks as ks-vicc plugs its card in and out, pcscd
// coming and going, and the faults of a real reader.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pcsc_test_support.h"

namespace kspcsc {
namespace {

using namespace std::chrono_literals;

// The command the transaction tests send to check that the card still answers.
const uint8_t kGetKeySerial[] = {0x80, 0xCA, 0x00, 0x02, 0x00};

// One command on an open handle: the status word, or 0 when the transport failed.
uint16_t Send(BXHANDLE h, const uint8_t* apdu, uint32_t n, VRESULT* rc = nullptr) {
  // BXTransmit takes the buffer size in length and presumably returns the answer's length there;
  // only the status word is used here.
  uint8_t response[512];
  uint32_t length = sizeof response;
  uint16_t sw = 0;
  const VRESULT r = Api().BXTransmit(h, apdu, n, response, &length, &sw);
  if (rc) *rc = r;
  // A status word is returned only when the transmit call itself succeeded, so 0 can never be
  // mistaken for an answer of the card.
  return r == VR_OK ? sw : 0;
}

using PcscReader = PcscTest;

TEST_F(PcscReader, ListedAfterTheVirtualReadersAndPresentWhileTheCardIsIn) {
  InsertVirtual("R1");
  const std::vector<std::string> names = Readers();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "R1");  // the folders first
  EXPECT_EQ(names[1], Pcscd::Reader());
  EXPECT_EQ(names[2], FriendlyName() + " 00 01");

  // No card is in vpcd's reader yet, so its state must be something other than present, and
  // connecting to it gives VR_NO_TOKEN.
  uint32_t state = 0;
  ASSERT_EQ(Api().BXGetDevState(Pcscd::Reader().c_str(), &state), VR_OK);
  EXPECT_NE(state, BX_STATE_PRESENT);
  EXPECT_EQ(Api().BXGetDevState("No Such Reader 00 00", &state), VR_GENERIC_ERROR);
  BXHANDLE h = nullptr;
  EXPECT_EQ(Api().BXConnectDev(Pcscd::Reader().c_str(), &h), VR_NO_TOKEN);

  Recorder rec;
  // The registration's context pointer is the Recorder, which the static callbacks cast back to
  // count inserts and removes.
  ASSERT_EQ(Api().BXSetDevChgFunc(Pcscd::Reader().c_str(), &Recorder::OnInsert, &Recorder::OnRemove,
                                  &rec, 0),
            VR_OK);
  InsertCard();
  EXPECT_TRUE(rec.WaitFor(1, 0));
  RemoveCard();
  EXPECT_TRUE(rec.WaitFor(1, 1));
  EXPECT_FALSE(Present(Pcscd::Reader()));
  InsertCard();
  EXPECT_TRUE(rec.WaitFor(2, 1));
  // Null callbacks cancel the registration; the removal that follows must not reach the recorder.
  EXPECT_EQ(Api().BXSetDevChgFunc(Pcscd::Reader().c_str(), nullptr, nullptr, nullptr, 0), VR_OK);
  RemoveCard();
  // Waiting until the reader reports no card gives a late callback time to arrive before removes
  // is checked.
  WaitFor([] { return !Present(Pcscd::Reader()); });
  // The callbacks run on another thread, so the counters are read under the recorder's mutex.
  std::lock_guard<std::mutex> lock(rec.m);
  EXPECT_EQ(rec.removes, 1) << "a cancelled registration still called back";
}

TEST_F(PcscReader, StoppedDaemonMeansNoReadersUntilItStartsAgain) {
  Recorder rec, added;
  ASSERT_EQ(Api().BXSetDevChgFunc(Pcscd::Reader().c_str(), &Recorder::OnInsert, &Recorder::OnRemove,
                                  &rec, 0),
            VR_OK);
  ASSERT_EQ(
      Api().BXSetDevChgFunc("\\\\?PnP?\\Notification", &Recorder::OnInsert, nullptr, &added, 0),
      VR_OK);
  InsertCard();
  ASSERT_TRUE(rec.WaitFor(1, 0));

  // Stopping pcscd takes vpcd's reader and its card away, which must show as a removal.
  daemon_->Stop();
  EXPECT_TRUE(rec.WaitFor(1, 1)) << "the card went with pcscd";
  InsertVirtual("R1");
  EXPECT_EQ(Readers(), std::vector<std::string>{"R1"});  // not an error: just no PC/SC readers
  uint32_t state = 0;
  EXPECT_EQ(Api().BXGetDevState(Pcscd::Reader().c_str(), &state), VR_GENERIC_ERROR);

  ASSERT_TRUE(daemon_->Start());
  EXPECT_TRUE(added.WaitFor(1, 0)) << "no reader-added notification";
  // The same registration sees the card again after the restart, as a second insert.
  EXPECT_TRUE(rec.WaitFor(2, 1)) << "ks-vicc's card did not come back with pcscd";
  EXPECT_TRUE(Listed(Pcscd::Reader()));
  // Both registrations are cancelled because the recorders are locals that end with the test.
  Api().BXSetDevChgFunc("\\\\?PnP?\\Notification", nullptr, nullptr, nullptr, 0);
  Api().BXSetDevChgFunc(Pcscd::Reader().c_str(), nullptr, nullptr, nullptr, 0);
}

TEST_F(PcscReader, NewVirtualReaderFolderIsAnnounced) {
  Recorder added;
  ASSERT_EQ(
      Api().BXSetDevChgFunc("\\\\?PnP?\\Notification", &Recorder::OnInsert, nullptr, &added, 0),
      VR_OK);
  InsertVirtual("Late Reader");
  EXPECT_TRUE(added.WaitFor(1, 0));
  Api().BXSetDevChgFunc("\\\\?PnP?\\Notification", nullptr, nullptr, nullptr, 0);
}

TEST_F(PcscReader, DaemonKilledDuringATransactionIsAClearErrorAndTheImageSurvives) {
  InsertCard();
  BXHANDLE h = nullptr;
  ASSERT_EQ(Api().BXConnectDev(Pcscd::Reader().c_str(), &h), VR_OK);
  ASSERT_EQ(Api().BXBeginTransaction(h), VR_OK);
  ASSERT_EQ(Send(h, kGetKeySerial, sizeof kGetKeySerial), 0x9000);
  softcard::TokenImage now;
  ASSERT_EQ(softcard::LoadImageFile(image_, now), softcard::LoadStatus::Ok);
  const std::string before = softcard::SerializeImage(now);

  daemon_->Stop(/*kill=*/true);
  VRESULT rc = VR_OK;
  // With pcscd gone, the transmit fails as a transport error, so Send returns 0.
  EXPECT_EQ(Send(h, kGetKeySerial, sizeof kGetKeySerial, &rc), 0);
  EXPECT_EQ(rc, VR_TRANSPORT_ERROR);
  Api().BXEndTransaction(h);
  EXPECT_EQ(Api().BXDisconnectDev(h), VR_OK);
  EXPECT_FALSE(Listed(Pcscd::Reader()));

  softcard::TokenImage after;
  ASSERT_EQ(softcard::LoadImageFile(image_, after), softcard::LoadStatus::Ok);
  EXPECT_EQ(softcard::SerializeImage(after), before);

  ASSERT_TRUE(daemon_->Start());
  EXPECT_TRUE(WaitFor([] { return Present(Pcscd::Reader()); }));
  // After the restart the same handle variable gets a fresh connection, which must work normally.
  ASSERT_EQ(Api().BXConnectDev(Pcscd::Reader().c_str(), &h), VR_OK);
  EXPECT_EQ(Send(h, kGetKeySerial, sizeof kGetKeySerial), 0x9000);
  Api().BXDisconnectDev(h);
}

TEST_F(PcscReader, CardPulledBetweenBeginAndTransmit) {
  InsertCard();
  BXHANDLE h = nullptr;
  ASSERT_EQ(Api().BXConnectDev(Pcscd::Reader().c_str(), &h), VR_OK);
  ASSERT_EQ(Api().BXBeginTransaction(h), VR_OK);
  RemoveCard();
  ASSERT_TRUE(WaitFor([] { return !Present(Pcscd::Reader()); }));
  VRESULT rc = VR_OK;
  Send(h, kGetKeySerial, sizeof kGetKeySerial, &rc);
  EXPECT_EQ(rc, VR_TRANSPORT_ERROR);
  Api().BXEndTransaction(h);
  EXPECT_EQ(Api().BXDisconnectDev(h), VR_OK);
  // Once disconnected, the handle is rejected as bad rather than used, even with null buffers.
  EXPECT_EQ(Api().BXTransmit(h, kGetKeySerial, 5, nullptr, nullptr, nullptr), VR_BAD_HANDLE);
}

// A second process holds a transaction on the card; ours waits for it.
TEST_F(PcscReader, TransactionsOfTwoProcessesTakeTurns) {
  InsertCard();
  // toChild carries the go-ahead to the holder; fromChild carries its progress lines back.
  int toChild[2], fromChild[2];
  // Close-on-exec, so the holder sees its input end when we close our side.
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  const std::string reader = Pcscd::Reader();
  const std::string holder = (OutDir() / "pcsc_hold").string();
  const pid_t pid = fork();
  // In the child, the pipes become stdin and stdout of pcsc_hold; 127 is the exit status if exec
  // fails.
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    execl(holder.c_str(), "pcsc_hold", reader.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes the child's ends so a read sees end of file if the holder exits.
  close(toChild[0]);
  close(fromChild[1]);
  auto readLine = [&] {
    std::string line;
    char c;
    while (read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  // The holder reports that its own transaction on the reader has begun.
  ASSERT_EQ(readLine(), "begun");

  BXHANDLE h = nullptr;
  std::atomic<bool> begun{false};
  // pcscd holds back a connection, too, while another program's transaction runs.
  std::thread ours([&] {
    if (Api().BXConnectDev(reader.c_str(), &h) == VR_OK && Api().BXBeginTransaction(h) == VR_OK) {
      begun = true;
    }
  });
  // Give our Begin a fair chance to (wrongly) get through while the other holds the card.
  EXPECT_FALSE(WaitFor([&] { return begun.load(); }, 300ms));
  // The newline lets the holder finish; it answers with its status word and that its transaction
  // ended.
  ASSERT_EQ(write(toChild[1], "\n", 1), 1);
  EXPECT_EQ(readLine(), "9000 ended");
  EXPECT_TRUE(WaitFor([&] { return begun.load(); }));
  // The thread is joined before h is used here, since it wrote h.
  ours.join();
  EXPECT_EQ(Send(h, kGetKeySerial, sizeof kGetKeySerial), 0x9000);
  Api().BXEndTransaction(h);
  Api().BXDisconnectDev(h);
  // Closing our ends lets the holder see end of file and exit, whose status is then checked.
  close(toChild[1]);
  close(fromChild[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kspcsc
