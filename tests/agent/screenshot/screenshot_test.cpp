// Screen capture: the platform's screen shows a picture the test draws (an odd width, so the
// 1- and 4-bit rows end inside a byte); the files are decoded by Python's PIL from Debian, and
// what they hold is compared with the colour tables and the sharpening kernel as stated here.
#include <stb_image_resize.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AgentLogger.h"
#include "Screenshot.h"
#include "test_support.h"
#include "win/gdi.h"

namespace {

using testsupport::ScopedSetting;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// The 16-colour table: entry i as red, green, blue.
const Rgb kTable16[16] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                          {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {128, 128, 128},
                          {64, 64, 64},    {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                          {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};

std::vector<Rgb> Table(int type) {
  if (type == 1) return {{0, 0, 0}, {255, 255, 255}};
  if (type == 2) return std::vector<Rgb>(kTable16, kTable16 + 16);
  std::vector<Rgb> t;
  for (int i = 0; i < 216; ++i) t.push_back({i % 6 * 51, i / 6 % 6 * 51, i / 36 % 6 * 51});
  for (int i = 216; i < 240; ++i) t.push_back({6 * (i - 216), 6 * (i - 216), 6 * (i - 216)});
  for (const Rgb& c : kTable16) t.push_back(c);
  return t;
}

// What a capture of `type` makes of a screen colour: the nearest table entry (squared distance,
// the lowest index among equals), or the colour itself at 24 bits.
Rgb Captured(int type, Rgb c) {
  if (type < 1 || type > 3) return c;
  const std::vector<Rgb> t = Table(type);
  size_t best = 0;
  long bestD = -1;
  for (size_t i = 0; i < t.size(); ++i) {
    const long d = long(c.r - t[i].r) * (c.r - t[i].r) + long(c.g - t[i].g) * (c.g - t[i].g) +
                   long(c.b - t[i].b) * (c.b - t[i].b);
    if (bestD < 0 || d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return t[best];
}

// The kernel 0 -1 0 / -1 5 -1 / 0 -1 0 on the inner pixels, clamped; the border stays.
std::vector<unsigned char> Sharpened(const std::vector<unsigned char>& in, int w, int h, int ch) {
  std::vector<unsigned char> out = in;
  for (int y = 1; y + 1 < h; ++y)
    for (int x = 1; x + 1 < w; ++x)
      for (int c = 0; c < ch; ++c) {
        auto at = [&](int xx, int yy) { return int(in[(size_t(yy) * w + xx) * ch + c]); };
        const int v = 5 * at(x, y) - at(x - 1, y) - at(x + 1, y) - at(x, y - 1) - at(x, y + 1);
        out[(size_t(y) * w + x) * ch + c] = static_cast<unsigned char>(std::min(255, std::max(0, v)));
      }
  return out;
}

// A file as PIL reads it.
struct Decoded {
  std::string format, mode;
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // in the file's own mode
};

class ScreenshotTest : public testsupport::DeviceRootFixture {
 protected:
  static constexpr int kW = 37, kH = 21;

  ScreenshotTest()
      : debug_("DEBUG_OUTPUT", "none"), width_("SCREEN_WIDTH", std::to_string(kW)),
        height_("SCREEN_HEIGHT", std::to_string(kH)) {}
  void SetUp() override {
    // Colours of both kinds: table entries, and ones between them.
    const Rgb mix[] = {{0, 0, 0},      {255, 255, 255}, {128, 0, 0},    {0, 128, 128},  {64, 64, 64},
                       {255, 255, 0},  {51, 102, 153},  {204, 0, 255},  {30, 30, 30},   {200, 10, 90},
                       {128, 128, 128}, {250, 240, 5},   {12, 200, 130}, {100, 100, 100}};
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) screen_.push_back(mix[(x * 7 + y * 3 + x / 5) % (sizeof mix / sizeof mix[0])]);
    DrawScreen(screen_);
  }
  void TearDown() override { CAgentLogger::Flush(); }

  void DrawScreen(const std::vector<Rgb>& pixels) {
    std::string ppm = "P6\n# test screen\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
    for (const Rgb& c : pixels) {
      ppm += char(c.r);
      ppm += char(c.g);
      ppm += char(c.b);
    }
    ASSERT_TRUE(testsupport::WriteHostFile(picture_.Host("screen.ppm"), ppm));
    ShowPicture("screen.ppm");
  }

  // The old setting goes back first, so the new one is not undone by it.
  void ShowPicture(const std::string& name) {
    image_.reset();
    image_.reset(new ScopedSetting("SCREEN_IMAGE", picture_.Host(name)));
  }

  // Decodes the device-root files with PIL, in one run of Debian's interpreter.
  std::map<std::string, Decoded> Decode(const std::vector<std::string>& names) {
    std::string cmd = "/usr/bin/python3 -c 'import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
                      "  im = Image.open(p)\n"
                      "  print(p.rsplit(\"/\",1)[1], im.format, im.mode, im.size[0], im.size[1], im.tobytes().hex())'";
    for (const auto& n : names) cmd += " " + testsupport::ShellQuote(Host(n));
    const auto r = testsupport::RunCommand(cmd);
    EXPECT_EQ(r.status, 0) << cmd;
    std::map<std::string, Decoded> out;
    std::istringstream in(r.out);
    std::string name, hex;
    Decoded d;
    while (in >> name >> d.format >> d.mode >> d.width >> d.height >> hex) {
      d.pixels.clear();
      for (size_t i = 0; i + 1 < hex.size(); i += 2) d.pixels.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
      out[name] = d;
    }
    return out;
  }

  ScopedSetting debug_, width_, height_;
  testsupport::TempDir picture_{"screen"};
  std::unique_ptr<ScopedSetting> image_;
  std::vector<Rgb> screen_;
};

// Every depth at 100 %: the size stays, nothing is sharpened, each pixel is the table entry the
// screen colour came to; type 1 is one grey channel of 0 and 255 only. PNG and BMP are lossless.
TEST_F(ScreenshotTest, DepthsAtFullSize) {
  const int before = plat::GdiObjectCount();
  std::vector<std::string> names;
  for (int type : {1, 2, 3, 4, 0}) {
    for (const char* format : {"PNG", "BMP"}) {
      const std::string name = "t" + std::to_string(type) + "." + format;
      ASSERT_EQ(SaveScreenshotToFile(type, 100, 100, format, ("\\" + name).c_str()), 1) << name;
      names.push_back(name);
    }
  }
  EXPECT_EQ(plat::GdiObjectCount(), before) << "every context and bitmap is freed";
  const auto decoded = Decode(names);
  ASSERT_EQ(decoded.size(), names.size());
  for (const auto& name : names) {
    const Decoded& d = decoded.at(name);
    const int type = name[1] - '0';
    const bool png = name.find("PNG") != std::string::npos;
    EXPECT_EQ(d.format, png ? "PNG" : "BMP") << name;
    EXPECT_EQ(d.width, kW) << name;
    EXPECT_EQ(d.height, kH) << name;
    // One grey channel for type 1 (BMP stores it as three equal ones).
    const int ch = type == 1 && png ? 1 : 3;
    EXPECT_EQ(d.mode, ch == 1 ? "L" : "RGB") << name;
    ASSERT_EQ(d.pixels.size(), size_t(kW * kH * ch)) << name;
    std::vector<unsigned char> want;
    for (const Rgb& c : screen_) {
      const Rgb t = Captured(type, c);
      if (ch == 1) {
        want.push_back(static_cast<unsigned char>(t.r));
      } else {
        want.push_back(static_cast<unsigned char>(t.r));
        want.push_back(static_cast<unsigned char>(t.g));
        want.push_back(static_cast<unsigned char>(t.b));
      }
    }
    EXPECT_EQ(d.pixels, want) << name;
    if (type == 1) {
      EXPECT_TRUE(std::all_of(d.pixels.begin(), d.pixels.end(), [](int v) { return v == 0 || v == 255; })) << name;
    }
  }
}

// The format text: "JPG" in any case writes JPEG; only "BMP" writes BMP; anything else PNG.
TEST_F(ScreenshotTest, FormatByText) {
  // A flat screen, so the lossy file can be compared pixel by pixel.
  DrawScreen(std::vector<Rgb>(size_t(kW * kH), Rgb{40, 160, 90}));
  const struct {
    const char* format;
    const char* decoded;
  } cases[] = {{"JPG", "JPEG"}, {"jpg", "JPEG"}, {"Jpg", "JPEG"}, {"BMP", "BMP"}, {"bmp", "PNG"},
               {"PNG", "PNG"},  {"GIF", "PNG"},  {"", "PNG"}};
  std::vector<std::string> names;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    names.push_back("f" + std::to_string(i));
    ASSERT_EQ(SaveScreenshotToFile(4, 100, 90, cases[i].format, ("\\" + names.back()).c_str()), 1);
  }
  const auto decoded = Decode(names);
  for (size_t i = 0; i < names.size(); ++i) {
    const Decoded& d = decoded.at(names[i]);
    EXPECT_EQ(d.format, cases[i].decoded) << cases[i].format;
    EXPECT_EQ(d.width, kW);
    ASSERT_EQ(d.pixels.size(), size_t(kW * kH * 3)) << cases[i].format;
    for (size_t p = 0; p < d.pixels.size(); p += 3) {
      EXPECT_NEAR(d.pixels[p], 40, 3);
      EXPECT_NEAR(d.pixels[p + 1], 160, 3);
      EXPECT_NEAR(d.pixels[p + 2], 90, 3);
    }
  }
}

// Below 100 % the picture is resized (sRGB-aware, stb's peer computes the same here) to the
// whole-number share of each side, then sharpened.
TEST_F(ScreenshotTest, ScaledAndSharpened) {
  const struct {
    int type, scale, w, h;
  } cases[] = {{4, 50, 18, 10}, {1, 50, 18, 10}, {3, 75, 27, 15}, {4, 10, 3, 2}};
  std::vector<std::string> names;
  for (const auto& c : cases) {
    names.push_back("s" + std::to_string(c.type) + "_" + std::to_string(c.scale) + ".png");
    ASSERT_EQ(SaveScreenshotToFile(c.type, c.scale, 100, "PNG", ("\\" + names.back()).c_str()), 1);
  }
  const auto decoded = Decode(names);
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& c = cases[i];
    const Decoded& d = decoded.at(names[i]);
    EXPECT_EQ(d.width, c.w) << names[i];
    EXPECT_EQ(d.height, c.h) << names[i];
    const int ch = c.type == 1 ? 1 : 3;
    std::vector<unsigned char> full;
    for (const Rgb& p : screen_) {
      const Rgb t = Captured(c.type, p);
      full.push_back(static_cast<unsigned char>(t.r));
      if (ch == 3) {
        full.push_back(static_cast<unsigned char>(t.g));
        full.push_back(static_cast<unsigned char>(t.b));
      }
    }
    std::vector<unsigned char> small(size_t(c.w * c.h * ch));
    ASSERT_EQ(stbir_resize_uint8_srgb(full.data(), kW, kH, 0, small.data(), c.w, c.h, 0, ch, STBIR_ALPHA_CHANNEL_NONE, 0),
              1);
    EXPECT_EQ(d.pixels, Sharpened(small, c.w, c.h, ch)) << names[i];
    // Fewer than three rows or columns have no inner pixel to sharpen.
    if (c.w >= 3 && c.h >= 3) {
      EXPECT_NE(d.pixels, small) << names[i] << ": not sharpened";
    }
  }
}

// The kernel itself, on images the test lays out: borders and images of fewer than three rows or
// columns keep their values, inner results are clamped, each channel on its own.
TEST(SharpeningFilter, Kernel) {
  struct Case {
    int w, h, ch;
    std::vector<unsigned char> in, out;
  } cases[] = {
      {1, 1, 1, {77}, {77}},
      {2, 5, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {5, 2, 3, std::vector<unsigned char>(30, 9), std::vector<unsigned char>(30, 9)},
      // centre 5 x 50 - (10 + 20 + 30 + 40) = 150
      {3, 3, 1, {0, 10, 0, 20, 50, 30, 0, 40, 0}, {0, 10, 0, 20, 150, 30, 0, 40, 0}},
      // clamped above and below
      {3, 3, 1, {0, 0, 0, 0, 200, 0, 0, 0, 0}, {0, 0, 0, 0, 255, 0, 0, 0, 0}},
      {3, 3, 1, {0, 100, 0, 100, 10, 100, 0, 100, 0}, {0, 100, 0, 100, 0, 100, 0, 100, 0}},
      // two channels apart: 5 x 60 - 4 x 60 = 60, 5 x 30 - (0 + 0 + 0 + 40) = 110
      {3, 3, 2, {0, 0, 60, 0, 0, 0, 60, 0, 60, 30, 60, 0, 0, 0, 60, 40, 0, 0},
       {0, 0, 60, 0, 0, 0, 60, 0, 60, 110, 60, 0, 0, 0, 60, 40, 0, 0}},
  };
  for (auto& c : cases) {
    std::vector<unsigned char> img = c.in;
    EXPECT_EQ(ApplySharpeningFilter(img.data(), c.w, c.h, c.ch), 1) << c.w << "x" << c.h;
    EXPECT_EQ(img, c.out) << c.w << "x" << c.h << "x" << c.ch;
    EXPECT_EQ(img, Sharpened(c.in, c.w, c.h, c.ch));
  }
  unsigned char px[9] = {0};
  EXPECT_EQ(ApplySharpeningFilter(nullptr, 3, 3, 1), 0);
  EXPECT_EQ(ApplySharpeningFilter(px, 3, 3, 4), 0);
  EXPECT_EQ(ApplySharpeningFilter(px, 0, 3, 1), 0);
}

// Refused and failed captures write nothing and leave no context or bitmap behind.
TEST_F(ScreenshotTest, RefusalsAndFailures) {
  const int before = plat::GdiObjectCount();
  const struct {
    int scale;
    const char* path;
    bool pictureMissing;
  } cases[] = {
      {0, "\\a.png", false},   {101, "\\a.png", false}, {-50, "\\a.png", false},
      {2, "\\a.png", false},   // 37 x 2 / 100 = 0 columns
      {100, "\\a.png", true},  // the screen cannot be read
      {100, "\\no such folder\\a.png", false},
      {50, "", false},
  };
  for (const auto& c : cases) {
    if (c.pictureMissing) ShowPicture("gone.ppm");
    EXPECT_EQ(SaveScreenshotToFile(4, c.scale, 100, "PNG", c.path), 0) << c.scale << " " << c.path;
    EXPECT_FALSE(testsupport::HostPathExists(Host("a.png"))) << c.scale;
    EXPECT_EQ(plat::GdiObjectCount(), before) << c.scale << " " << c.path;
    if (c.pictureMissing) DrawScreen(screen_);
  }
  CAgentLogger::Flush();
  const std::string log = testsupport::ReadHostFile(Host("Osprel.LOG"));
  EXPECT_NE(log.find("[SaveScreenshotToFile] fail to copy virtual screen"), std::string::npos);
  EXPECT_NE(log.find("[SaveScreenshotToFile] fail to write PNG file"), std::string::npos);
  // 1 % of a wider screen is a picture again.
  ScopedSetting wide("SCREEN_WIDTH", "300"), high("SCREEN_HEIGHT", "200");
  EXPECT_EQ(SaveScreenshotToFile(4, 1, 100, "PNG", "\\a.png"), 1);
  const auto d = Decode({"a.png"});
  EXPECT_EQ(d.at("a.png").width, 3);
  EXPECT_EQ(d.at("a.png").height, 2);
}

}  // namespace
