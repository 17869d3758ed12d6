#include "deflate_fuzz_entry.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ZipDeflate.h"

namespace deflatefuzz {
namespace {

struct Pipe {
  const std::string* in = nullptr;
  size_t pos = 0;
  unsigned piece = 0;  // 0: as much as asked
  std::vector<uint8_t> out;
  static int Read(void* link, uint8_t* buf, unsigned size) {
    auto* p = static_cast<Pipe*>(link);
    size_t n = std::min<size_t>(size, p->in->size() - p->pos);
    if (p->piece != 0) n = std::min<size_t>(n, p->piece);
    std::memcpy(buf, p->in->data() + p->pos, n);
    p->pos += n;
    return int(n);
  }
  static unsigned Write(void* link, const uint8_t* buf, unsigned size) {
    auto* p = static_cast<Pipe*>(link);
    p->out.insert(p->out.end(), buf, buf + size);
    return size;
  }
};

}  // namespace

std::string Run(const uint8_t* data, size_t size) {
  static const unsigned kPieces[4] = {0, 1, 97, 40000};
  static const unsigned kOutSizes[4] = {16384, 16, 1000, 65536};
  // Repeats reach past the window and across its slides.
  static const unsigned kRepeats[4] = {1, 2, 9, 70};
  const uint8_t mode = size != 0 ? data[0] : 0;
  const uint8_t* body = size != 0 ? data + 1 : data;
  const size_t bodySize = size != 0 ? size - 1 : 0;
  std::string input;
  const unsigned repeats = bodySize * kRepeats[(mode >> 4) & 3] > 1000000 ? 1 : kRepeats[(mode >> 4) & 3];
  for (unsigned r = 0; r < repeats; ++r) input.append(reinterpret_cast<const char*>(body), bodySize);

  // One state per process, reused as the zip writer reuses it for every entry.
  static std::unique_ptr<DeflateState> state(new DeflateState);
  Pipe pipe;
  pipe.in = &input;
  pipe.piece = kPieces[mode & 3];
  std::vector<uint8_t> buffer(kOutSizes[(mode >> 2) & 3]);
  uint16_t flags = 0;
  const uint64_t reported =
      state->Compress(&pipe, Pipe::Read, Pipe::Write, buffer.data(), unsigned(buffer.size()), &flags);
  if (state->Error()) return std::string("compressor reported: ") + state->Error();
  if (reported != pipe.out.size()) return "reported size differs from the bytes written";
  if ((flags & DeflateState::kLevelFlag) == 0) return "level flag not set";
  if (pipe.pos != input.size()) return "input not read to its end";

  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return "zlib inflate cannot start";
  std::string back(input.size() + 1, '\0');
  z.next_in = pipe.out.data();
  z.avail_in = uInt(pipe.out.size());
  z.next_out = reinterpret_cast<Bytef*>(&back[0]);
  z.avail_out = uInt(back.size());
  const int rc = inflate(&z, Z_FINISH);
  const uLong restored = z.total_out;
  const uInt leftIn = z.avail_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return "zlib does not find the end of the stream (" + std::to_string(rc) + ")";
  if (leftIn != 0) return "bytes after the end of the stream";
  if (restored != input.size() || std::memcmp(back.data(), input.data(), input.size()) != 0)
    return "zlib restores other bytes";
  return std::string();
}

}  // namespace deflatefuzz
