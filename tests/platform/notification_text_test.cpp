/*
 * Runs a table of notification texts through the markup escaper and compares each result with the
 * text expected for display.
 */
#include "platform/notification_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace corvanta::platform {
namespace {

TEST(NotificationText, MarkupCharactersShowAsWritten) {
    struct Case {
        std::string_view name, in, want;
    };
    // Input is not assumed to be escaped already: the ampersand of an entity is escaped again, so
    // "&amp;" becomes "&amp;amp;".
    const Case cases[] = {
        {"plain Cyrillic", "Итог готов", "Итог готов"},
        {"a tag", "Планёрка <b>отдела</b> · задач: 2", "Планёрка &lt;b&gt;отдела&lt;/b&gt; · задач: 2"},
        {"an entity", "R&D &amp; co", "R&amp;D &amp;amp; co"},
        {"quotes", "«Q3» \"план\" 'A'", "«Q3» &quot;план&quot; &apos;A&apos;"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_notification_markup(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace corvanta::platform
