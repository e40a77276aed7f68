// Registration: every refusal with its text, in the order the checks run; register-or-abort;
// the default registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace {

using metrics::Collector;
using metrics::Desc;
using metrics::new_desc;

// A collector that describes the given descriptors and sends nothing.
Collector describing(std::vector<Desc> descs) {
  // The list is captured by copy, so the collector stays usable after the argument is gone. It
  // appends to the output and leaves what is already there.
  return Collector{[descs](std::vector<Desc>& out) { out.insert(out.end(), descs.begin(), descs.end()); },
                   [](std::vector<metrics::MetricFamily>&) {}};
}

// The descriptor as refusal texts print it. Constant labels stand in braces and variable labels in
// brackets, and both are shown even when empty.
const char* const temperature_desc_text =
    R"(Desc{fqName: "temperature_in_celsius", help: "Current temperature in celsius.", )"
    R"(constLabels: {}, variableLabels: []})";

TEST(MetricsRegistry, Refusals) {
  // The third argument holds the variable label names and the fourth the constant labels with
  // their values, so swapping them would change which checks apply.
  const Desc temperature = new_desc("temperature_in_celsius", "Current temperature in celsius.", {}, {});
  struct Case {
    const char* what;
    std::vector<Desc> registered;  // one collector, registered first
    std::vector<Desc> next;        // the collector whose registration is checked
    std::string refusal;
    bool already_registered;
  };
  // Together the cases fix the order of the checks: validity, then label names and help, then a
  // duplicate collector, then a duplicate descriptor. Registering the temperature descriptor alone
  // twice meets both duplicate conditions and gets the collector's text; adding a second, new
  // descriptor makes it a different collector, so the descriptor's text comes instead.
  const std::vector<Case> cases = {
      {"invalid name starting with a digit", {}, {new_desc("1temperature", "h", {}, {})},
       R"(descriptor Desc{fqName: "1temperature", help: "h", constLabels: {}, variableLabels: []} )"
       R"(is invalid: "1temperature" is not a valid metric name)",
       false},
      {"same name, other help", {temperature},
       {new_desc("temperature_in_celsius", "Other help.", {}, {{"k", "v"}})},
       R"(a previously registered descriptor with the same fully-qualified name as Desc{fqName: )"
       R"("temperature_in_celsius", help: "Other help.", constLabels: {k="v"}, variableLabels: []} )"
       "has different label names or a different help string",
       false},
      {"inconsistent within one collector", {},
       {new_desc("m", "h", {}, {{"k", "1"}}), new_desc("m", "h", {"x"}, {{"k", "2"}})},
       "descriptors reported by collector have inconsistent label names or help strings for the same "
       R"(fully-qualified name, offender is Desc{fqName: "m", help: "h", constLabels: {k="2"}, )"
       "variableLabels: [x]}",
       false},
      {"duplicate collector", {temperature}, {temperature},
       "duplicate metrics collector registration attempted", true},
      {"duplicate descriptor", {temperature},
       {temperature, new_desc("humidity_percentage", "Percentage of atmospheric humidity.", {}, {})},
       std::string("descriptor ") + temperature_desc_text +
           " already exists with the same fully-qualified name and const label values",
       false},
      // Order of checks: the invalid descriptor is reported although the first one is a duplicate.
      {"invalid before duplicate", {temperature}, {temperature, new_desc("bad name", "h", {}, {})},
       R"(descriptor Desc{fqName: "bad name", help: "h", constLabels: {}, variableLabels: []} )"
       R"(is invalid: "bad name" is not a valid metric name)",
       false},
      // Dimensions are checked before the duplicate collector is.
      {"dimensions before duplicate collector", {new_desc("m", "h", {}, {{"k", "1"}})},
       {new_desc("m", "h", {}, {{"k", "1"}}), new_desc("m", "h2", {}, {{"k", "2"}})},
       R"(a previously registered descriptor with the same fully-qualified name as Desc{fqName: "m", )"
       R"(help: "h2", constLabels: {k="2"}, variableLabels: []} has different label names or a )"
       "different help string",
       false},
      {"same name, other constant label value, same dimensions", {new_desc("m", "h", {}, {{"k", "1"}})},
       {new_desc("m", "h", {}, {{"k", "2"}})}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metrics::Registry registry;
    // A collector with no descriptors would be accepted and kept, which would throw off the count
    // below, so an empty list registers nothing.
    if (!c.registered.empty()) {
      ASSERT_FALSE(registry.register_collector(describing(c.registered)));
    }
    // Each call to describing builds a new object, so the duplicate case also shows that
    // collectors are recognised by their descriptors and not by identity.
    metrics::RegisterError error = registry.register_collector(describing(c.next));
    EXPECT_EQ(error.text, c.refusal);
    EXPECT_EQ(static_cast<bool>(error), !c.refusal.empty());
    EXPECT_EQ(error.already_registered, c.already_registered);
    // Only the refusal of a duplicate collector hands back the one already registered. In the
    // other cases the collect function is empty and converts to false.
    EXPECT_EQ(static_cast<bool>(error.existing.collect), c.already_registered);
    // The duplicate cases keep 1 + 0 = 1, the accepted last case 1 + 1 = 2, and an invalid first
    // registration 0 + 0 = 0.
    std::size_t kept = (c.registered.empty() ? 0 : 1) + (c.refusal.empty() ? 1 : 0);
    EXPECT_EQ(registry.collectors().size(), kept) << "a refused collector is not kept";
  }
}

TEST(MetricsRegistry, GaugesRegisterOnceAndRefusalsLeaveNoTrace) {
  metrics::Gauge temperature =
      metrics::new_gauge({.name = "temperature_in_celsius", .help = "Current temperature in celsius."});
  metrics::Gauge humidity =
      metrics::new_gauge({.name = "humidity_percentage", .help = "Percentage of atmospheric humidity."});
  metrics::Registry registry;
  EXPECT_FALSE(registry.register_collector(metrics::collector(temperature)));
  EXPECT_FALSE(registry.register_collector(metrics::collector(humidity)));
  EXPECT_EQ(registry.register_collector(metrics::collector(temperature)).text,
            "duplicate metrics collector registration attempted");

  // A refused collector's names are not remembered: after the refusal of "x" with help "a" for
  // its clash with "m", "x" with help "b" is taken.
  ASSERT_FALSE(registry.register_collector(describing({new_desc("m", "h", {}, {})})));
  // The new name "x" comes before the clashing "m", so a registry that stored names while still
  // checking would already have remembered "x" with help "a".
  EXPECT_TRUE(registry.register_collector(
      describing({new_desc("x", "a", {}, {}), new_desc("m", "other", {}, {})})));
  EXPECT_FALSE(registry.register_collector(describing({new_desc("x", "b", {}, {})})));

  // Describing nothing leaves nothing to compare: always taken.
  EXPECT_FALSE(registry.register_collector(describing({})));
  EXPECT_FALSE(registry.register_collector(describing({})));
  // Temperature, humidity, "m", the later "x" and the two that describe nothing make six; the two
  // refused collectors are not among them.
  EXPECT_EQ(registry.collectors().size(), 6u);
}

TEST(MetricsRegistryDeathTest, MustRegisterPanicsWithExitStatus2) {
  // The threadsafe style starts the test program anew for the child instead of continuing from a
  // bare fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Creating a gauge with a bad name raises no error by itself; the fault is carried in its
  // descriptor and comes out at registration.
  metrics::Gauge bad = metrics::new_gauge({.name = "1temperature", .help = "h"});
  metrics::Registry registry;
  // The call runs in a child process, so its exit ends only that child. The pattern is matched
  // against the child's error output; the caret ties it to the beginning, and braces and brackets
  // are escaped because they are special in a regular expression.
  EXPECT_EXIT(metrics::must_register(registry, metrics::collector(bad)), testing::ExitedWithCode(2),
              "^panic: descriptor Desc\\{fqName: \"1temperature\", help: \"h\", constLabels: \\{\\}, "
              "variableLabels: \\[\\]\\} is invalid: \"1temperature\" is not a valid metric name\n");
  metrics::Gauge good = metrics::new_gauge({.name = "ok", .help = "h"});
  metrics::must_register(registry, metrics::collector(good));
  // On success must_register simply returns. The count is 1 because the refused gauge never
  // reached this process's registry.
  EXPECT_EQ(registry.collectors().size(), 1u);
}

TEST(MetricsRegistry, DefaultRegistryIsOneInstance) {
  // Comparing addresses shows that repeated calls return the same object, so collectors registered
  // in one place are seen in another.
  EXPECT_EQ(&metrics::default_registry(), &metrics::default_registry());
}

}  // namespace
