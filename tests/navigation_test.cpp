// Where the desktop window lets a navigation go: its own origin, compared as
// scheme, host and port, loads inside; other sites go to the desktop opener
// only through the opener's own allow-list; everything else is dropped.
#include "shell/navigation.h"

#include <gtest/gtest.h>

#include "commands/opener.h"

namespace qelvo {
namespace {

const WebOrigin kOwn{"http", "127.0.0.1", 47815};

TEST(WindowNavigation, OnlyTheExactOriginLoadsInside) {
    using enum Navigation;
    struct Case {
        std::string url;
        Navigation in_place;
        Navigation new_window;
    };
    const std::vector<Case> cases = {
        // Our own pages, however the path, query or fragment reads.
        {"http://127.0.0.1:47815/", Load, Refuse},
        {"http://127.0.0.1:47815", Load, Refuse},
        {"http://127.0.0.1:47815/projects/workspace?id=1#top", Load, Refuse},
        {"HTTP://127.0.0.1:47815/settings", Load, Refuse},
        {"http://127.0.0.1:47815?token=x", Load, Refuse},
        // A user name in front of our host changes nothing of the origin.
        {"http://evil.example@127.0.0.1:47815/", Load, Refuse},
        // The interface's downloads: blobs of its own origin.
        {"blob:http://127.0.0.1:47815/0b8e2c1e-7d7a-4a55-9c3e-1f1f1f1f1f1f", Load, Refuse},
        // Starts with the origin's text, names another host.
        {"http://127.0.0.1:47815.evil.example/", Refuse, Refuse},
        {"http://127.0.0.1:478150/", Refuse, Refuse},
        {"http://127.0.0.1:47815@evil.example/", OpenOutside, OpenOutside},
        {"http://127.0.0.1:47815:x@evil.example/", OpenOutside, OpenOutside},
        {"http://127.0.0.1.evil.example:47815/", OpenOutside, OpenOutside},
        // Another port, scheme or spelling of the host is another origin.
        {"http://127.0.0.1:47816/", OpenOutside, OpenOutside},
        {"http://127.0.0.1/", OpenOutside, OpenOutside},
        {"https://127.0.0.1:47815/", OpenOutside, OpenOutside},
        {"http://localhost:47815/", OpenOutside, OpenOutside},
        {"http://[::1]:47815/", OpenOutside, OpenOutside},
        {"https://www.volcengine.com/docs/82379", OpenOutside, OpenOutside},
        {"mailto:someone@example.com", OpenOutside, OpenOutside},
        {"tel:+86-10-1234-5678", OpenOutside, OpenOutside},
        // Not written plainly: never ours, and nothing the opener takes.
        {"http://evil.example\\@127.0.0.1:47815/", Refuse, Refuse},
        {"http://127.0.0.1:47815\\@evil.example/", Refuse, Refuse},
        {"http://evil.example%0a@127.0.0.1:47815/", Load, Refuse},
        {std::string("http://127.0.0.1:47815\n.evil.example/"), Refuse, Refuse},
        {"http:127.0.0.1:47815/", Refuse, Refuse},
        {"http:/127.0.0.1:47815/", Refuse, Refuse},
        // Schemes the opener refuses are dropped, whatever follows them.
        {"javascript:location='http://127.0.0.1:47815/'", Refuse, Refuse},
        {"JavaScript:alert(1)", Refuse, Refuse},
        {"file:///etc/passwd", Refuse, Refuse},
        {"file://127.0.0.1:47815/etc/passwd", Refuse, Refuse},
        {"data:text/html,<script>alert(1)</script>", Refuse, Refuse},
        {"blob:https://evil.example/0b8e2c1e", Refuse, Refuse},
        {"about:blank", Refuse, Refuse},
        {"ftp://127.0.0.1:47815/", Refuse, Refuse},
        {"smb://server/share", Refuse, Refuse},
        {"vbscript:msgbox", Refuse, Refuse},
        {"", Refuse, Refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_navigation(kOwn, c.url, false), c.in_place) << c.url;
        EXPECT_EQ(decide_navigation(kOwn, c.url, true), c.new_window) << c.url << " (new window)";
    }
}

TEST(WindowNavigation, OriginsAreParsedNotMatchedAsText) {
    struct Case {
        std::string url;
        std::optional<WebOrigin> origin;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:47815/x", WebOrigin{"http", "127.0.0.1", 47815}},
        {"HTTPS://Example.COM/a", WebOrigin{"https", "example.com", 443}},
        {"http://example.com", WebOrigin{"http", "example.com", 80}},
        {"http://user:pw@example.com:8080/", WebOrigin{"http", "example.com", 8080}},
        {"http://a@b@example.com/", WebOrigin{"http", "example.com", 80}},
        {"http://[::1]:9/", WebOrigin{"http", "[::1]", 9}},
        {"http://example.com?q=@127.0.0.1:1", WebOrigin{"http", "example.com", 80}},
        {"http://example.com#@127.0.0.1:1", WebOrigin{"http", "example.com", 80}},
        {"http://example.com:/", WebOrigin{"http", "example.com", 80}},
        {"http://example.com:65536/", std::nullopt},
        {"http://example.com:-1/", std::nullopt},
        {"http://example.com:80a/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://@/", std::nullopt},
        {"http://exa mple.com/", std::nullopt},
        {"ws://example.com/", std::nullopt},
        {"127.0.0.1:47815", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = web_origin(c.url);
        EXPECT_EQ(got.has_value(), c.origin.has_value()) << c.url;
        if (got && c.origin) {
            EXPECT_EQ(*got, *c.origin) << c.url;
        }
    }
}

TEST(WindowNavigation, TheOpenerListIsTheOneOpenExternalApplies) {
    struct Case {
        std::string url;
        bool openable;
    };
    const std::vector<Case> cases = {
        {"https://example.com/", true},      {"HTTP://example.com/", true},
        {"mailto:a@example.com", true},      {"tel:123", true},
        {"http:example.com", false},         {"https://exa\tmple.com/", false},
        {"https://example.com/\x7f", false}, {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},       {"data:,x", false},
        {"no scheme at all", false},         {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_openable_link(c.url), c.openable) << c.url;
}

}  // namespace
}  // namespace qelvo
