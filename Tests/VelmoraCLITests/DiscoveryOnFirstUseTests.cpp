// velmora's discovery is made when a connection first browses or resolves, never before: starting
// the program must not make the Avahi client, which browses the network as soon as it runs.

#include "VelmoraCLI/DiscoveryOnFirstUse.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora {
namespace {

class CountingBrowser final : public DiscoveryOnFirstUse::Browser {
public:
    explicit CountingBrowser(int& browses) : browses_(browses) {}
    AsyncStream<std::vector<DiscoveredService>> browse() override {
        ++browses_;
        return AsyncStream<std::vector<DiscoveredService>>::make().first;
    }
    Awaitable<std::vector<HostPort>> addresses(std::string) override { co_return std::vector<HostPort>{}; }

private:
    int& browses_;
};

TEST(DiscoveryOnFirstUse, MakesItsBrowserOnceAtTheFirstBrowseOrLookUp) {
    using Use = std::function<void(DiscoveryOnFirstUse&)>;
    const std::pair<const char*, Use> firstUses[] = {
        {"browse", [](DiscoveryOnFirstUse& d) { (void)d.browse(); }},
        {"addresses", [](DiscoveryOnFirstUse& d) { (void)d.addresses("Pixel"); }},
    };
    for (const auto& [name, use] : firstUses) {
        int made = 0;
        int browses = 0;
        DiscoveryOnFirstUse discovery([&] {
            ++made;
            return std::make_shared<CountingBrowser>(browses);
        });
        EXPECT_FALSE(discovery.started()) << name;
        EXPECT_EQ(made, 0) << name;
        use(discovery);
        EXPECT_TRUE(discovery.started()) << name;
        (void)discovery.browse();
        (void)discovery.addresses("Pixel");
        EXPECT_EQ(made, 1) << name;
        EXPECT_GE(browses, 1) << name;
    }
}

} // namespace
} // namespace velmora
