// Gzip compressors for scrapes, kept in a pool so that a warm process never builds a new one.
#include <utility>

#include "metrics/scrape.h"

namespace metrics {
namespace {

constexpr int gzip_level = 6;
constexpr int gzip_window_bits = 15 + 16;  // 32 KiB window, gzip header and trailer
constexpr int memory_level = 8;            // zlib's default

}  // namespace

std::unique_ptr<GzipCompressor> GzipCompressor::make() {
  std::unique_ptr<GzipCompressor> compressor(new (std::nothrow) GzipCompressor());
  if (!compressor) return nullptr;
  if (deflateInit2(&compressor->stream_, gzip_level, Z_DEFLATED, gzip_window_bits, memory_level,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return nullptr;
  }
  compressor->initialised_ = true;
  return compressor;
}

GzipCompressor::~GzipCompressor() {
  if (initialised_) deflateEnd(&stream_);
}

bool GzipCompressor::run(std::string_view bytes, int flush, const Sink& sink) {
  // zlib takes a non-const input pointer but never writes through it.
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream_.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
    stream_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) return false;
    std::size_t produced = out_.size() - stream_.avail_out;
    if (produced > 0 && !sink(std::string_view(out_.data(), produced))) return false;
    if (flush == Z_FINISH && rc == Z_STREAM_END) return true;
    if (flush != Z_FINISH && stream_.avail_in == 0 && stream_.avail_out != 0) return true;
    // No progress with room to write: the stream can't go on (finished twice, for one).
    if (rc == Z_BUF_ERROR && produced == 0) return false;
  }
}

bool GzipCompressor::write(std::string_view bytes, const Sink& sink) {
  // Chunks of at most 1 GiB keep avail_in within its 32 bits.
  constexpr std::size_t most = std::size_t{1} << 30;
  while (bytes.size() > most) {
    if (!run(bytes.substr(0, most), Z_NO_FLUSH, sink)) return false;
    bytes.remove_prefix(most);
  }
  return run(bytes, Z_NO_FLUSH, sink);
}

bool GzipCompressor::finish(const Sink& sink) { return run({}, Z_FINISH, sink); }

void GzipCompressor::reset() { deflateReset(&stream_); }

std::unique_ptr<GzipCompressor> GzipPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      std::unique_ptr<GzipCompressor> compressor = std::move(free_.back());
      free_.pop_back();
      return compressor;
    }
  }
  return GzipCompressor::make();
}

void GzipPool::give_back(std::unique_ptr<GzipCompressor> compressor) {
  if (!compressor) return;
  compressor->reset();
  std::lock_guard lock(mutex_);
  // A full free list can't take it: the compressor is simply dropped.
  try {
    free_.push_back(std::move(compressor));
  } catch (const std::bad_alloc&) {
  }
}

std::size_t GzipPool::idle() {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace metrics
