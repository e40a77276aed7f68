// Pooled gzip compressors: output that zlib reads back, pieces, reuse, and sharing across threads.
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/scrape.h"
#include "tests/metrics_scrape_support.h"

namespace {

// Text that compresses badly enough to need several output pieces.
std::string sample_text(std::size_t bytes, unsigned seed) {
  // The text depends only on the arguments, so a test can call this twice with the same seed and
  // compare the results. The size is tested before each append, so the text may run past `bytes`
  // by part of a line.
  std::string text;
  // Unsigned arithmetic wraps by definition, which the generator relies on. Seed 0 is valid and
  // starts from 1.
  unsigned x = seed * 2654435761u + 1;
  while (text.size() < bytes) {
    x = x * 1103515245u + 12345u;
    text += "metric_" + std::to_string(x % 100000) + " " + std::to_string(x >> 7) + "\n";
  }
  return text;
}

// Records what a compressor emits, both joined and piece by piece. The sink captures `this`, so
// the object must stay in place and outlive each sink made from it.
struct Collected {
  std::string bytes;
  std::vector<std::size_t> piece_sizes;
  metrics::Sink sink() {
    return [this](std::string_view piece) {
      bytes.append(piece);
      piece_sizes.push_back(piece.size());
      // True tells the compressor to go on; a refusing sink returns false, as in the
      // StopsWhenTheSinkRefuses test.
      return true;
    };
  }
};

// Writes every input, finishes the stream and unpacks all of `out.bytes`. `out` must therefore
// start empty, and `gzip` must be fresh or reset; it is left finished. Output that does not unpack
// becomes a marker text, so the caller's comparison fails with a readable message.
std::string compress(metrics::GzipCompressor& gzip, const std::vector<std::string>& writes,
                     Collected& out) {
  metrics::Sink sink = out.sink();
  for (const std::string& w : writes) EXPECT_TRUE(gzip.write(w, sink));
  EXPECT_TRUE(gzip.finish(sink));
  return scrape_test::gunzip(out.bytes).value_or("<not one gzip member>");
}

TEST(GzipCompressor, OutputReadsBackInBoundedPieces) {
  const std::vector<std::vector<std::string>> inputs = {
      {},                                     // empty stream: header and trailer only
      {""},
      {"a"},
      {"# HELP x y\n", "# TYPE x gauge\n", "x 1\n"},
      {sample_text(300000, 1)},               // needs many output pieces
      {sample_text(5000, 2), sample_text(70000, 3), "", sample_text(10, 4)},
  };
  for (const auto& writes : inputs) {
    std::string joined;
    for (const std::string& w : writes) joined += w;
    SCOPED_TRACE(joined.size());
    std::unique_ptr<metrics::GzipCompressor> gzip = metrics::GzipCompressor::make();
    ASSERT_TRUE(gzip);
    Collected out;
    EXPECT_EQ(compress(*gzip, writes, out), joined);
    // Indexing is fine even for the empty inputs, since a successful read-back above needs a gzip
    // header in the output.
    EXPECT_EQ(static_cast<unsigned char>(out.bytes[0]), 0x1f);  // gzip magic, not zlib/raw
    EXPECT_EQ(static_cast<unsigned char>(out.bytes[1]), 0x8b);
    for (std::size_t size : out.piece_sizes) {
      // The sink must not be called with nothing to deliver, and no piece may exceed 4096 bytes,
      // however large a single write was.
      EXPECT_GT(size, 0u);
      EXPECT_LE(size, 4096u);
    }
  }
}

TEST(GzipCompressor, StopsWhenTheSinkRefuses) {
  std::unique_ptr<metrics::GzipCompressor> gzip = metrics::GzipCompressor::make();
  ASSERT_TRUE(gzip);
  int calls = 0;
  metrics::Sink refusing = [&](std::string_view) {
    ++calls;
    return false;
  };
  std::string text = sample_text(200000, 5);
  EXPECT_FALSE(gzip->write(text, refusing));
  // The text is long enough to fill the output several times, so a compressor that ignored the
  // refusal would call the sink again and raise this count.
  EXPECT_EQ(calls, 1);
}

TEST(GzipCompressor, AFinishedStreamTakesNoMoreUntilReset) {
  std::unique_ptr<metrics::GzipCompressor> gzip = metrics::GzipCompressor::make();
  ASSERT_TRUE(gzip);
  Collected once;
  EXPECT_EQ(compress(*gzip, {"x 1\n"}, once), "x 1\n");
  // A second finish adds nothing; more input is refused.
  Collected again;
  // Finishing twice succeeds without output, whereas writing after the finish returns false.
  // `again` staying empty shows that neither call emitted a stray trailer or a new header.
  EXPECT_TRUE(gzip->finish(again.sink()));
  EXPECT_FALSE(gzip->write("more", again.sink()));
  EXPECT_EQ(again.bytes, "");
  gzip->reset();
  Collected after_reset;
  EXPECT_EQ(compress(*gzip, {"y 2\n"}, after_reset), "y 2\n");
}

TEST(GzipPool, ReusesAResetCompressor) {
  metrics::GzipPool pool;
  std::unique_ptr<metrics::GzipCompressor> first = pool.take();
  ASSERT_TRUE(first);
  // Kept only to compare identity later; ownership goes back to the pool with `first`.
  metrics::GzipCompressor* address = first.get();
  Collected one;
  EXPECT_EQ(compress(*first, {sample_text(20000, 6)}, one), sample_text(20000, 6));
  pool.give_back(std::move(first));
  EXPECT_EQ(pool.idle(), 1u);

  // A stream abandoned half-way is reset too: the next user starts a fresh member.
  std::unique_ptr<metrics::GzipCompressor> second = pool.take();
  // The same address shows that the pool handed out the idle compressor and did not make another.
  EXPECT_EQ(second.get(), address);
  EXPECT_EQ(pool.idle(), 0u);
  Collected abandoned;
  // No finish follows, so the compressor goes back with unfinished input inside. Without a reset,
  // those bytes would spill into the output of `third` and its read-back would differ from "x
  // 1\n".
  EXPECT_TRUE(second->write(sample_text(9000, 7), abandoned.sink()));
  pool.give_back(std::move(second));

  std::unique_ptr<metrics::GzipCompressor> third = pool.take();
  EXPECT_EQ(third.get(), address);
  Collected two;
  EXPECT_EQ(compress(*third, {"x 1\n"}, two), "x 1\n");
}

TEST(GzipPool, SharedByConcurrentScrapes) {
  metrics::GzipPool pool;
  constexpr int threads = 8;
  constexpr int rounds = 40;
  // Each thread writes only its own element, so no lock is needed, and the joins come before the
  // main thread reads them.
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        // Every thread and round gets its own seed, from 0 to 8 * 40 - 1 = 319, so output mixed up
        // between threads cannot unpack to the expected text. Sizes run from 3000 to about 6900
        // bytes.
        std::string text = sample_text(3000 + 100 * r, t * rounds + r);
        std::unique_ptr<metrics::GzipCompressor> gzip = pool.take();
        std::string gz;
        metrics::Sink sink = [&](std::string_view piece) {
          gz.append(piece);
          return true;
        };
        // The null test comes first, so the calls after it run only on a real compressor, and the
        // finish runs only after a successful write.
        if (!gzip || !gzip->write(text, sink) || !gzip->finish(sink) ||
            scrape_test::gunzip(gz) != text) {
          ++failures[t];
        }
        pool.give_back(std::move(gzip));
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Never more compressors than scrapes at once.
  EXPECT_GE(pool.idle(), 1u);
  // Each thread holds one compressor at a time, so at most 8 are ever needed together if idle ones
  // are reused.
  EXPECT_LE(pool.idle(), static_cast<std::size_t>(threads));
}

}  // namespace
