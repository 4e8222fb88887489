// Member registration: a type's table is built by its first construction and
// then fixed. A first construction that fails half-way must leave nothing
// half-built behind, or the type would be written without some of its keys
// for the rest of the process.

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "json_test_util.h"
#include "messages/data_adapter.h"
#include "messages/json_mapping.h"

using msgtest::lines;
using msgtest::toJson;

namespace {

bool failNextPart = false;

// Its constructor body fails once on request, after its members have
// registered.
struct Part {
    int x = mapping::reg(&Part::x, "x");
    Part()
    {
        if (failNextPart) {
            failNextPart = false;
            throw std::bad_alloc();
        }
    }
};

struct Whole {
    int a = mapping::reg(&Whole::a, "a");
    Part part = mapping::reg(&Whole::part, "part");
    std::vector<double> b = mapping::reg(&Whole::b, "b");
};

TEST(Registration, FirstConstructionThatFailsLeavesNoHalfTable)
{
    failNextPart = true;
    EXPECT_THROW(Whole(), std::bad_alloc);

    Whole w;
    w.a = 3;
    w.part.x = 4;
    w.b = {0.5};
    const std::string text =
        lines({"{", " \"a\": 3,", " \"part\": {", "  \"x\": 4", " },", " \"b\": [", "  0.5", " ]", "}"});
    EXPECT_EQ(toJson(w), text);
    Whole back;
    DataAdapter().stringToStruct(text, back);
    EXPECT_EQ(toJson(back), text);
}

}  // namespace
