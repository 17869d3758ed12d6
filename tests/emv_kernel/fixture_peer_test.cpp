// The card data the step tests build, read back by an independent DER parser (openssl
// asn1parse): each fixture is well-formed BER-TLV with the nesting the tests mean.
#include "steps_fixture.h"

namespace emvtest {
namespace {

std::string Asn1Parse(TempRoot& root, const Bytes& der, int* status) {
  const std::string file = root.Scratch("fixture.der", der.data(), der.size());
  return Run("openssl asn1parse -inform DER -i -in '" + file + "' 2>&1", status);
}

TEST(FixturePeer, CardResponsesParseAsDer) {
  TempRoot root;
  struct Row {
    const char* name;
    Bytes der;
    int elements;  // lines openssl prints: one per element
  } rows[] = {
      {"FCI with label, priority and PDOL",
       Fci("A0000000031010", Cat({Tlv("50", Text("ONE")), Tlv("87", "01"), Tlv("9F38", "9F66049F0206")})), 6},
      {"PSE FCI", Fci("315041592E5359532E4444463031", Tlv("88", "01")), 4},
      {"PSE record", Tlv("70", Tlv("61", Cat({Tlv("4F", "A0000000031010"), Tlv("50", Text("ONE")), Tlv("87", "01")}))),
       5},
      {"GET PROCESSING OPTIONS format 2", Unhex("770E82025C0094080801010010010200"), 3},
      {"record", Tlv("70", Cat({Tlv("5A", "5413330089010434"), Tlv("5F24", "251231")})), 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int status = -1;
    const std::string out = Asn1Parse(root, r.der, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    int lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(lines, r.elements) << out;
    // The outer element spans the whole buffer: "0:d=0  hl=2 l=  N".
    EXPECT_NE(out.find("l=" + std::string(r.der.size() - 2 < 10 ? "   " : r.der.size() - 2 < 100 ? "  " : " ") +
                       std::to_string(r.der.size() - 2)),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace emvtest
