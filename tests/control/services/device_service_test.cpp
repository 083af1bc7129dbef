// Counting, checking and selecting tokens through IDispatch.
#include "binding.h"
#include "last_error.h"
#include "services_fixture.h"
#include "token_table.h"

namespace services_test {
namespace {

using opalgate::TokenTable;

class DeviceServiceTest : public ServicesTest {};

TEST_F(DeviceServiceTest, TwoCountsWithoutDeviceChangeListReadersOnce) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  TokenTable& table = TokenTable::Instance();
  ASSERT_EQ(control.Call("GetDeviceCount").number(), 1);
  // The reader module may still report the insertion made above; measure
  // over a pair of calls that no device change interrupted.
  for (int attempt = 0; attempt < 20; ++attempt) {
    control.Call("GetDeviceCount");
    const uint64_t marks = table.StaleMarkCount();
    if (!table.IsCurrent()) continue;  // a change arrived after that call
    const uint64_t listings = table.ListingCount();
    CallResult first = control.Call("GetDeviceCount");
    CallResult second = control.Call("GetDeviceCount");
    if (table.StaleMarkCount() != marks) continue;
    EXPECT_EQ(table.ListingCount(), listings);  // both answered from the table
    EXPECT_EQ(first.number(), 1);
    EXPECT_EQ(second.number(), 1);
    DeviceChanged();
    control.Call("GetDeviceCount");
    EXPECT_EQ(table.ListingCount(), listings + 1);  // a device change lists again
    return;
  }
  FAIL() << "device changes kept arriving";
}

TEST_F(DeviceServiceTest, NoTokenInserted) {
  std::filesystem::create_directories(plat::ReadersDir() / "Empty Reader");
  Control control;
  CallResult count = control.Call("GetDeviceCount");
  EXPECT_EQ(count.hr, S_FALSE);
  EXPECT_FALSE(count.written());
  EXPECT_EQ(control.Call("listUsbkeyNumber").hr, S_FALSE);
  EXPECT_EQ(control.Call("GetUsbkeyState").number(), 2);
  EXPECT_EQ(control.Call("opalgate").number(), 0);
  EXPECT_EQ(control.Call("GetSlotCount").number(), 0);
  CallResult status = control.Call("CheckKeyWorkStatus");
  EXPECT_EQ(status.hr, S_OK);
  EXPECT_EQ(status.number(), -1);
  EXPECT_EQ(control.Call("getErrorCode").number(), 1002);
  CallResult select = control.Call("HWSelectKey");
  EXPECT_EQ(select.hr, S_FALSE);
  EXPECT_EQ(select.number(), 1);
  CallResult open = control.Call("OpenToken");
  EXPECT_EQ(open.hr, S_FALSE);
  EXPECT_EQ(open.number(), -1);
  EXPECT_EQ(control.Call("Initialize").number(), 0);
}

TEST_F(DeviceServiceTest, OneTokenIsSelectedWithoutAsking) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control control;
  EXPECT_EQ(control.Call("GetUsbkeyState").number(), 3);
  EXPECT_EQ(control.Call("opalgate").number(), 1);
  EXPECT_EQ(control.Call("CheckKeyWorkStatus").number(), 1);
  EXPECT_EQ(control.Call("GetSlotCount").number(), 1);
  CallResult select = control.Call("HWSelectKey");
  EXPECT_EQ(select.hr, S_OK);
  EXPECT_EQ(select.number(), 0);
  CallResult open = control.Call("OpenToken");
  EXPECT_EQ(open.hr, S_OK);
  EXPECT_FALSE(open.written());
  EXPECT_EQ(control.Call("CloseToken").number(), 0);
  EXPECT_EQ(control.Call("ResetPIN").number(), 0);
  EXPECT_EQ(control.Call("Finalize").number(), 0);
  EXPECT_EQ(dialogs.ChooseTokenCalls(), 0);
}

TEST_F(DeviceServiceTest, TwoTokensAskAndCancelLeavesErrorCode) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Insert("Reader B", Token("KSB0002", "8899AABBCCDDEEFF", "Beta"));
  Control control;
  EXPECT_EQ(control.Call("GetUsbkeyState").number(), 4);
  opalgate::SetLastErrorCode(1005);

  CallResult open = control.Call("OpenToken");
  EXPECT_EQ(open.hr, S_FALSE);
  EXPECT_EQ(open.number(), -1);
  EXPECT_EQ(dialogs.ChooseTokenCalls(), 1);
  EXPECT_EQ(control.Call("getErrorCode").number(), 1005);
  const auto rows = dialogs.LastRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "Alpha");
  EXPECT_EQ(rows[0].readerName, "Reader A");
  EXPECT_EQ(rows[0].keySerial, "KSA0001");
  EXPECT_EQ(rows[1].readerName, "Reader B");

  dialogs.AnswerChooseToken("Reader B");
  CallResult select = control.Call("HWSelectKey");
  EXPECT_EQ(select.hr, S_OK);
  EXPECT_EQ(select.number(), 0);
  // Every method that selects asks again while two tokens are listed.
  dialogs.AnswerChooseToken(std::nullopt);
  CallResult close = control.Call("CloseToken");
  EXPECT_EQ(close.hr, S_FALSE);
  EXPECT_EQ(close.number(), -1);
  EXPECT_EQ(dialogs.ChooseTokenCalls(), 3);
}

// Reader names of their own: a reader registered by an earlier test in this
// process would report these insertions to the callbacks, which publish.
TEST_F(DeviceServiceTest, ProductCodeRejectedTokenIsNeitherCountedNorPublished) {
  WriteMiddlewareSettings("ProductCodeCheck=1\nProductCode=BANK7\n");
  json ours =
      Token("KSA0001", "0011223344556677", "Alpha", {Container("c1", CertRequest("CN=Ours"))});
  ours["productCode"] = "BANK7";
  json foreign =
      Token("KSB0002", "8899AABBCCDDEEFF", "Beta", {Container("c1", CertRequest("CN=Foreign"))});
  foreign["productCode"] = "OTHER";
  Insert("PC Reader A", ours);
  Insert("PC Reader B", foreign);
  Control control;
  EXPECT_EQ(control.Call("GetDeviceCount").number(), 1);
  EXPECT_EQ(control.Call("getAllCertCn").text(), "Ours");
  std::vector<std::string> published = PublishedFiles();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].rfind("KSA0001-", 0), 0u);

  // The insertion callback applies no filter.
  opalgate::OnControlTokenInserted(const_cast<char*>("PC Reader B"));
  published = PublishedFiles();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].rfind("KSB0002-", 0), 0u);
}

// Reader names of their own: a reader registered by an earlier test in this
// process would report these insertions to the callbacks, which publish.
TEST_F(DeviceServiceTest, RemovingOneOfTwoTokensRepublishesTheOther) {
  Insert("RM Reader A",
         Token("KSA0001", "0011223344556677", "Alpha", {Container("c1", CertRequest("CN=Anna"))}));
  Insert("RM Reader B",
         Token("KSB0002", "8899AABBCCDDEEFF", "Beta", {Container("c1", CertRequest("CN=Bert"))}));
  Control control;
  ASSERT_EQ(control.Call("GetDeviceCount").number(), 2);
  ASSERT_EQ(PublishedFiles().size(), 2u);

  // The callback is called here on the test's thread; the reader module's
  // own thread must not run it as well (its OpenSSL thread state is never
  // freed, which the leak checker reports).
  ASSERT_EQ(opalgate::Api().BXSetDevChgFunc("RM Reader B", nullptr, nullptr, nullptr, 0), 0u);
  Remove("RM Reader B");
  opalgate::OnControlTokenRemoved(const_cast<char*>("RM Reader B"));
  const std::vector<std::string> published = PublishedFiles();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].rfind("KSA0001-", 0), 0u);
  EXPECT_FALSE(TokenTable::Instance().IsCurrent());
  EXPECT_EQ(control.Call("GetDeviceCount").number(), 1);
  EXPECT_EQ(control.Call("getAllCertCn").text(), "Anna");
}

TEST_F(DeviceServiceTest, MoreTokensThanRecordsFillOnlyTheTable) {
  for (int i = 1; i <= 9; ++i) {
    char reader[16], serial[16], hw[17];
    std::snprintf(reader, sizeof reader, "Reader %02d", i);
    std::snprintf(serial, sizeof serial, "KS%05d", i);
    std::snprintf(hw, sizeof hw, "%016d", i);
    Insert(reader, Token(serial, hw, "Token"));
  }
  Control control;
  EXPECT_EQ(control.Call("GetDeviceCount").number(), 8);
  TokenTable& table = TokenTable::Instance();
  auto records = table.LockRecords();
  ASSERT_EQ(table.Count(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(table.Record(i).readerName.empty());
}

TEST_F(DeviceServiceTest, SecondObjectSharesTheTable) {
  Insert("Reader A", Token("KSA0001", "0011223344556677", "Alpha"));
  Control first, second;
  TokenTable& table = TokenTable::Instance();
  EXPECT_EQ(first.Call("GetDeviceCount").number(), 1);
  const uint64_t marks = table.StaleMarkCount();
  const bool current = table.IsCurrent();
  const uint64_t listings = table.ListingCount();
  EXPECT_EQ(second.Call("CheckToken").number(), 1);
  // Unless the reader module reported a change meanwhile, the second object
  // answers from the table the first one built.
  if (current && table.StaleMarkCount() == marks) {
    EXPECT_EQ(table.ListingCount(), listings);
  }
}

}  // namespace
}  // namespace services_test
