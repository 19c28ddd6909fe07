/*
 * Drives the tree cache directly, with event effects and times passed in as arguments, so no bus
 * is needed and no test waits. The tests follow the order a tree read uses: start the application,
 * take a stamp, let events come in between, then offer the answer to keep and look it up with
 * find. The last test checks the mapping from event names to slots on its own.
 */
#include "deskhand/platform/atspi/atspi_tree_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace deskhand::atspi {
namespace {

using namespace std::chrono_literals;

// Slot numbers, as find and keep take them; kSlots holds the matching bit masks, so title is
// number 2 but mask 4.
constexpr size_t kTitle = 2, kChildren = 6;
// The role group has two bits, so a mapping that returned only one of them would fail the
// comparison below.
const CacheSlots kSlots{.role = 1u << 0 | 1u << 1, .title = 1u << kTitle, .description = 1u << 3,
                        .children = 1u << kChildren};

const ObjectRef kButton{":1.5", "/org/a11y/atspi/accessible/7"};
const ObjectRef kOther{":1.5", "/org/a11y/atspi/accessible/8"};

platform::AttributeResult text(const std::string& s) { return platform::AttributeResult{0, s}; }

// Works only for answers that hold a string, since std::get throws on another alternative.
std::string held(TreeCache& cache, const ObjectRef& ref, size_t slot) {
  std::optional<platform::AttributeResult> kept = cache.find(ref, slot);
  return kept ? std::get<std::string>(kept->value) : "<none>";
}

CacheEffect titleChanged() { return cacheEffectOf(kSlots, "org.a11y.atspi.Event.Object", "PropertyChange", "accessible-name", false); }

TEST(TreeCache, AReadThatStartedBeforeAnEventIsNotKept) {
  TreeCache cache;
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(cache.start(":1.5", t0));
  const TreeCache::Stamp before = cache.stamp(":1.5", t0);
  // The counter goes from 2 to 3 here and marks the button's title as changed at 3; the stamp
  // taken before is 2, so keep refuses it.
  cache.event(kButton, titleChanged(), t0);
  cache.keep(kButton, kTitle, before, text("Old"));
  EXPECT_EQ(held(cache, kButton, kTitle), "<none>") << "the answer may predate the rename";

  // Another object's read is unaffected by it; a read started after the event is kept.
  cache.keep(kOther, kTitle, before, text("Other"));
  EXPECT_EQ(held(cache, kOther, kTitle), "Other");
  // The new stamp equals the number of the last event, and keep refuses only smaller ones.
  cache.keep(kButton, kTitle, cache.stamp(":1.5", t0), text("New"));
  EXPECT_EQ(held(cache, kButton, kTitle), "New");

  // The next rename drops what was kept, and only the title.
  cache.keep(kButton, kChildren, cache.stamp(":1.5", t0), text("children"));
  cache.event(kButton, titleChanged(), t0);
  EXPECT_EQ(held(cache, kButton, kTitle), "<none>");
  EXPECT_EQ(held(cache, kButton, kChildren), "children");
}

TEST(TreeCache, NothingReadBeforeStartingOrAfterADropIsKept) {
  TreeCache cache;
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(cache.stamp(":1.5", t0), 0u) << "not cached";
  cache.start(":1.5", t0);
  const TreeCache::Stamp before = cache.stamp(":1.5", t0);
  cache.keep(kButton, kTitle, before, text("Kept"));
  cache.drop(":1.5");  // an action, a set
  EXPECT_EQ(held(cache, kButton, kTitle), "<none>");
  cache.keep(kOther, kTitle, before, text("Late"));
  EXPECT_EQ(held(cache, kOther, kTitle), "<none>") << "started before the drop";

  // A window closing drops the whole application.
  cache.keep(kButton, kTitle, cache.stamp(":1.5", t0), text("Kept"));
  // The event names kOther, yet the button's title goes too, because a wholesale effect ignores
  // which object was named.
  cache.event(kOther, cacheEffectOf(kSlots, "org.a11y.atspi.Event.Window", "Destroy", "", false), t0);
  EXPECT_EQ(held(cache, kButton, kTitle), "<none>");
}

TEST(TreeCache, AFloodDropsTheApplicationAndPausesKeeping) {
  TreeCache cache;
  const Clock::time_point t0 = Clock::now();
  cache.start(":1.5", t0);
  cache.keep(kButton, kTitle, cache.stamp(":1.5", t0), text("Kept"));
  // The bound is inclusive: 1001 events in one window, and the last one exceeds the limit of 1000.
  // They all name kOther, so only a drop of the whole application can remove the button's title.
  for (size_t i = 0; i <= TreeCache::kFloodEvents; ++i) cache.event(kOther, titleChanged(), t0 + 1ms);
  EXPECT_EQ(held(cache, kButton, kTitle), "<none>");
  EXPECT_EQ(cache.stamp(":1.5", t0 + 2ms), 0u);
  // The pause runs from the event that tripped it, to t0 + 5.001 s; t0 + 6 s is past it.
  EXPECT_NE(cache.stamp(":1.5", t0 + TreeCache::kFloodPause + 1s), 0u);
}

TEST(TreeCache, AnApplicationWithoutReadsExpires) {
  TreeCache cache;
  const Clock::time_point t0 = Clock::now();
  cache.start(":1.5", t0);
  cache.start(":1.6", t0);
  cache.used(":1.6", t0 + 20s);
  // The limit is inclusive: :1.5 has been idle for exactly 30 s and goes, :1.6 for only 10 s and
  // stays.
  EXPECT_EQ(cache.expire(t0 + TreeCache::kIdleFor), std::vector<std::string>{":1.5"});
  EXPECT_EQ(cache.stamp(":1.5", t0 + TreeCache::kIdleFor), 0u);
  EXPECT_FALSE(cache.empty());
}

TEST(TreeCache, EventsDropWhatTheyMayChange) {
  struct Case {
    const char* interface;
    const char* member;
    const char* detail;
    bool onRoot;
    uint32_t slots;
    bool wholesale;
  };
  const char* object = "org.a11y.atspi.Event.Object";
  const Case cases[] = {
      {object, "ChildrenChanged", "add", false, kSlots.children, false},
      {object, "ChildrenChanged", "remove", true, 0, true},
      {object, "PropertyChange", "accessible-name", false, kSlots.title, false},
      {object, "PropertyChange", "accessible-description", false, kSlots.description, false},
      {object, "PropertyChange", "accessible-role", false, kSlots.role, false},
      {object, "PropertyChange", "accessible-parent", false, kSlots.role, false},
      {object, "PropertyChange", "accessible-value", false, 0, false},
      {object, "StateChanged", "multi-line", false, kSlots.role, false},
      {object, "StateChanged", "focused", false, 0, false},
      {object, "BoundsChanged", "", false, 0, false},
      {"org.a11y.atspi.Event.Window", "Destroy", "", false, 0, true},
      {"org.a11y.atspi.Event.Window", "Create", "", false, 0, true},
  };
  for (const Case& c : cases) {
    const CacheEffect effect = cacheEffectOf(kSlots, c.interface, c.member, c.detail, c.onRoot);
    // The message names the row, as one loop runs them all and a failed EXPECT does not end it.
    EXPECT_EQ(effect.slots, c.slots) << c.member << " " << c.detail;
    EXPECT_EQ(effect.wholesale, c.wholesale) << c.member << " " << c.detail;
  }
}

}  // namespace
}  // namespace deskhand::atspi
