// With the default action codes the kernel never approves offline a transaction that needed the
// issuer: offline data authentication is not performed, so its TVR bit, which the default online
// and default action codes both hold, is set in every transaction.
#include <map>

#include "api_fixture.h"

namespace emvtest {
namespace {

using kestrinhost::Issuer;

class DefaultCodes : public ApiTest {};

TEST_F(DefaultCodes, NeverAnOfflineApprovalOfATransactionThatNeededOnline) {
  const char* const types[] = {"12", "14", "22", "23", "25"};
  const AcPolicy policies[] = {AcPolicy::AsRequested, AcPolicy::Tc, AcPolicy::Aac, AcPolicy::Arqc, AcPolicy::Online};
  const Issuer issuers[] = {Issuer::Approve, Issuer::Decline, Issuer::Unreachable};
  std::map<std::string, int> seen;
  for (const char* type : types) {
    for (bool iacs : {false, true}) {
      for (AcPolicy first : policies) {
        for (AcPolicy second : policies) {
          for (Issuer issuer : issuers) {
            CardSim card;
            CardApplication app;
            app.aid = Unhex("A0000009991010");
            app.fci = Fci("A0000009991010", Tlv("50", Text("TESTCARD")));
            app.gpo = Unhex("80061C0008010100");
            Bytes record = Cat({Tlv("5A", "9990001234567890"), Tlv("5F24", "301231"), Tlv("5F28", "0756"),
                                Tlv("8C", "9F02069F03069F1A0295055F2A029A039C019F3704"),
                                Tlv("8D", "8A029F02069F03069F1A0295055F2A029A039C019F3704"),
                                Tlv("8E", "000000000000000042031F00"), Tlv("9F07", "FF00")});
            // The card's own codes add bits; zero codes leave the terminal's defaults alone.
            if (iacs) record = Cat({record, Tlv("9F0D", "0000000000"), Tlv("9F0E", "0000000000"),
                                    Tlv("9F0F", "0000000000")});
            app.records[{1, 1}] = Tlv("70", record);
            AcBehaviour b;
            b.first = first;
            b.second = second;
            app.generateAcBy = AcResponder(b);
            card.apps.push_back(app);
            CardProfile profile;
            profile.aids.push_back({Unhex("A0000009991010"), false});
            profile.terminal = {{0x9F35, Unhex(type)}, {0x9F1A, Unhex("0756")}};
            profile.transaction = {{0x9F02, Unhex("000000005000")}, {0x9F03, Unhex("000000000000")},
                                   {0x9C, Unhex("01")}, {0x9A, Unhex("250615")}, {0x5F2A, Unhex("0756")}};
            profile.issuer = {{0x8A, Unhex("3030")}};
            kestrinhost::Options o;
            o.issuer = issuer;
            const kestrinhost::Result r = kestrinhost::RunTransaction(api, card, profile, o);
            ++seen[r.outcome];
            ASSERT_NE(r.outcome, "OFFLINE APPROVED") << type << " " << int(first) << " " << int(second);
            ASSERT_NE(r.outcome, "UNABLE TO GO ONLINE, APPROVED (Y3)") << type << " " << int(first);
            const auto tvr = r.elements.find(0x95);
            ASSERT_NE(tvr, r.elements.end());
            ASSERT_EQ(tvr->second.at(0) & 0x80, 0x80) << "offline data authentication not performed";
          }
        }
      }
    }
  }
  // The combinations reach the issuer's approvals and every kind of decline.
  EXPECT_GT(seen["ONLINE APPROVED"], 0);
  EXPECT_GT(seen["ONLINE DECLINED"], 0);
  EXPECT_GT(seen["OFFLINE DECLINED"], 0);
  EXPECT_GT(seen["UNABLE TO GO ONLINE, DECLINED (Z3)"], 0);
  EXPECT_GT(seen["TERMINATED"], 0);
}

}  // namespace
}  // namespace emvtest
