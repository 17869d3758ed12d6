// The job reply when no reply can be built: the job has still ended, so the close watchdog lets
// the open link go (when asked), and a link that is no longer connected is left alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostlink_fixture.h"

namespace hostlink_test {
namespace {

// A link of kind 2 whose receive buffer the test fills and whose connection it sets directly.
class ReplyLink : public PlacingLink {
 public:
  ReplyLink() : PlacingLink(2, false) {}
  void SetConnected(bool on) { m_bConnected = on ? 1 : 0; }
};

std::string JobFrameText(const std::string& body) {
  std::string header = "0600" "2310" "127.0.0.1      " "HOSTSIM             " "1" " " "0" "     " "    ";
  return header + body;
}

class JobReplyReviewTest : public LinkFixture {};

TEST_F(JobReplyReviewTest, ReplyThatCannotBeBuiltStillArmsTheWatchdog) {
  const std::string job = JobFrameText("003abc" "S" "00" "0000" " " "00" "0000" "00000");
  const std::vector<char> tooLong(size_t(kAgtBuffSize) + 1, 'x');
  struct Case {
    const char* name;
    std::string frame;
    int length;
    bool connected;
    BOOL watchdog;
    bool armed;
  } cases[] = {
      {"reply too long", job, int(tooLong.size()), true, TRUE, true},
      {"reply too long, no watchdog asked", job, int(tooLong.size()), true, FALSE, false},
      {"reply too long, link already gone", job, int(tooLong.size()), false, TRUE, false},
      {"no job frame to answer", JobFrameText("9"), 0, true, TRUE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyLink link;
    link.Place(c.frame);
    link.SetConnected(c.connected);
    EXPECT_EQ(link.SendJobReply(tooLong.data(), c.length, CAgentProc::kJobDone, 0, 0, c.watchdog), 0);
    EXPECT_EQ(link.IsCloseWatchdogArmed(), c.armed ? TRUE : FALSE);
    link.SetConnected(false);
  }
}

}  // namespace
}  // namespace hostlink_test
