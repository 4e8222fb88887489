// Numbers in the text: the writer must give exactly what printf("%g") gives
// (the format of a default output stream), and reading must give what strtod
// gives in the C locale, whatever locale the process runs under.

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json_test_util.h"
#include "messages/config_messages.h"
#include "messages/data_adapter.h"
#include "messages/json_number.h"
#include "messages/request_messages.h"
#include "messages/response_messages.h"

using msgtest::fromJson;
using msgtest::toJson;

namespace {

std::string formatted(double d)
{
    char buf[mapping::number::kMaxDoubleText];
    return std::string(buf, mapping::number::formatDouble(d, buf));
}

std::string printfG(double d)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

double fromBits(std::uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Values that stress every branch of the formatter: all magnitudes, exact
// ties and values a hair from a tie at the sixth digit, powers of ten and
// their neighbours, the edges of the fixed notation, floats, subnormals.
std::vector<double> formatterCases()
{
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  999999.0,
                                  999999.5,
                                  999999.4999999,
                                  1000000.0,
                                  0.0001,
                                  0.00009999995,
                                  0.000099999949,
                                  123456.5,
                                  123457.5,
                                  1.234565,
                                  2.5e-5,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};
    std::mt19937_64 rng(20240611);
    for (int e = -30; e <= 30; ++e) {
        const double p = std::pow(10.0, e);
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), p * 0.9999995, p * 9.999995})
            for (double s : {1.0, -1.0})
                values.push_back(s * v);
    }
    std::uniform_int_distribution<std::uint32_t> sixDigits(100000, 999999);
    for (int i = 0; i < 60000; ++i) {
        // A tie at the sixth digit, exact when the power of ten allows it.
        const int e = static_cast<int>(rng() % 50) - 25;
        const double tie = (sixDigits(rng) + 0.5) * std::pow(10.0, e);
        values.push_back(tie);
        values.push_back(std::nextafter(tie, 0.0));
        values.push_back(std::nextafter(tie, 1e300));
        // Short decimals, as most feedback is, and dyadic fractions.
        values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000001) - 1000000000) /
                         std::pow(10.0, static_cast<int>(rng() % 12)));
        values.push_back(std::ldexp(static_cast<double>(rng() % 4096), static_cast<int>(rng() % 40) - 30));
    }
    for (int i = 0; i < 100000; ++i) {
        const double any = fromBits(rng());
        if (!std::isnan(any))
            values.push_back(any);
        const double uniform = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        values.push_back(std::ldexp(uniform, static_cast<int>(rng() % 140) - 70));
        values.push_back(static_cast<double>(static_cast<float>(uniform * 1000.0)));
    }
    return values;
}

TEST(NumberText, WrittenExactlyAsPrintfG)
{
    int mismatches = 0;
    for (double v : formatterCases()) {
        const std::string ours = formatted(v);
        const std::string expected = printfG(v);
        if (ours != expected && ++mismatches <= 20)
            ADD_FAILURE() << std::hexfloat << v << ": written " << ours << ", printf gives " << expected;
    }
    EXPECT_EQ(mismatches, 0);
    // nan keeps its sign, as the standard library writes it.
    EXPECT_EQ(formatted(std::nan("")), "nan");
    EXPECT_EQ(formatted(-std::nan("")), "-nan");
}

// What a number text reads as, by the rules: integers into int64, other
// numbers into double; nullopt when the text is rejected.
struct Reference {
    bool ok = false;
    bool isFloat = false;
    std::int64_t i = 0;
    double d = 0;
};

Reference referenceFor(const std::string& text)
{
    Reference r;
    r.isFloat = text.find_first_of(".eE") != std::string::npos;
    errno = 0;
    char* end = nullptr;
    if (r.isFloat) {
        r.d = std::strtod(text.c_str(), &end);
        // Overflow is rejected; underflow reads as what strtod gives (zero or
        // a subnormal).
        r.ok = *end == '\0' && !(errno == ERANGE && std::isinf(r.d));
    } else {
        r.i = std::strtoll(text.c_str(), &end, 10);
        r.ok = *end == '\0' && errno != ERANGE;
    }
    return r;
}

std::string randomNumberText(std::mt19937_64& rng)
{
    std::string s;
    if (rng() % 2)
        s += '-';
    const int whole = static_cast<int>(rng() % 24);
    if (whole == 0) {
        s += '0';
    } else {
        s += static_cast<char>('1' + rng() % 9);
        for (int i = 1; i < whole; ++i)
            s += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 3 != 0) {
        s += '.';
        const int digits = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < digits; ++i)
            s += static_cast<char>(rng() % 3 == 0 ? '0' : '0' + rng() % 10);
    }
    if (rng() % 2) {
        s += rng() % 2 ? 'e' : 'E';
        const int sign = static_cast<int>(rng() % 3);
        if (sign == 1)
            s += '+';
        if (sign == 2)
            s += '-';
        s += std::to_string(rng() % 2 ? rng() % 30 : rng() % 800);
    }
    return s;
}

// Number texts that reach every branch of the reader: both sides of the
// exact conversion's limits, the ends of both ranges, overflow and underflow.
std::vector<std::string> readerCases()
{
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "0.0",
                                      "-0.0",
                                      "0e5",
                                      "1",
                                      "-1",
                                      "9223372036854775807",
                                      "-9223372036854775808",
                                      "9223372036854775808",
                                      "-9223372036854775809",
                                      "18446744073709551616",
                                      "12345678901234567890",
                                      "1.5",
                                      "1e22",
                                      "1e23",
                                      "9007199254740992.0",
                                      "9007199254740993.0",
                                      "4.9e-324",
                                      "2.4e-324",
                                      "2.5e-324",
                                      "1e-400",
                                      "-1e-400",
                                      "1.5e-400",
                                      "1e308",
                                      "1.7976931348623157e308",
                                      "1.7976931348623159e308",
                                      "1e309",
                                      "-1.8e308",
                                      "0.000000000000000000000000000001",
                                      "100000000000000000000000.0",
                                      "1.00000000000000000000000000000000000001",
                                      "123456789012345678.9",
                                      "0.1e1000000000000",
                                      "1e-1000000000000",
                                      "0.45"};
    std::mt19937_64 rng(77);
    for (int i = 0; i < 100000; ++i)
        texts.push_back(randomNumberText(rng));
    return texts;
}

void expectReadAsReference(const std::vector<std::string>& texts)
{
    int mismatches = 0;
    for (const std::string& text : texts) {
        const Reference expected = referenceFor(text);
        mapping::number::Number n;
        const char* end = mapping::number::parseNumber(text.data(), text.data() + text.size(), n);
        const bool ok = end == text.data() + text.size();
        bool same = ok == expected.ok;
        if (same && ok) {
            same = n.isFloat == expected.isFloat &&
                   (n.isFloat ? std::memcmp(&n.d, &expected.d, sizeof n.d) == 0 : n.i == expected.i);
        }
        if (!same && ++mismatches <= 20)
            ADD_FAILURE() << text << ": read " << (ok ? "" : "(rejected) ") << std::hexfloat << n.d << " "
                          << n.i << ", expected " << (expected.ok ? "" : "(rejected) ") << expected.d << " "
                          << expected.i;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(NumberText, ReadAsStrtodReadsInTheCLocale)
{
    ASSERT_STREQ(std::localeconv()->decimal_point, ".");
    expectReadAsReference(readerCases());
}

// A million digits move the value as far as the exponent does: the side of the range
// follows from both, however many of either there are.
TEST(NumberText, HugeNumbersAreReadAsStrtodReadsThem)
{
    const std::string zeros(1000000, '0');
    const std::string m = std::to_string(zeros.size());
    auto plus = [&](int k) { return std::to_string(zeros.size() + k); };
    const std::vector<std::string> texts = {
        "0." + zeros + "1e10000000",  // 1e8999999
        "-0." + zeros + "1e10000000",
        "1" + zeros + "e-10000000",  // 1e-8999999
        "-1" + zeros + "e-10000000",
        "0." + zeros + "1e1000005",                       // 1e4
        "1" + zeros + "e-" + plus(10),                    // 1e-10
        "1" + zeros + ".5e-" + plus(0),                   // one and a little
        "0." + zeros + "17976931348623157e" + plus(309),  // the largest double
        "0." + zeros + "17976931348623159e" + plus(309),  // past it
        "0." + zeros + "1e" + plus(309),                  // 1e308
        "0." + zeros + "1e" + plus(310),                  // 1e309
        "25" + zeros + "e-" + plus(325),                  // 2.5e-324: the smallest subnormal
        "24" + zeros + "e-" + plus(325),                  // 2.4e-324: zero
        "1" + zeros + "e-" + plus(324),                   // 1e-324: zero
        "1" + zeros + "e-" + plus(400),
        // Halfway between two doubles: even, unless a digit far behind tips it.
        "9007199254740993" + zeros + "e-" + m,
        "9007199254740993" + zeros + "1e-" + plus(1),
        "0." + zeros + "e99999999999999999999999",  // zero however large the exponent
        "1" + zeros,                                // an integer past int64
        "0." + zeros + "1",
        "1" + zeros + ".0",
        "1e-99999999999999999999999",
        "1e99999999999999999999999",
    };
    expectReadAsReference(texts);
}

// Sets LC_NUMERIC to a locale whose decimal point is a comma for the life of
// the object: an installed one if there is one, otherwise one generated with
// localedef into a temporary folder that only this process looks in.
class CommaLocale {
public:
    CommaLocale()
    {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8",
                                 "ru_RU.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"}) {
            if (use(name)) {
                how_ = std::string("installed locale ") + name;
                return;
            }
        }
        generate();
    }
    ~CommaLocale()
    {
        std::setlocale(LC_NUMERIC, "C");
        if (!folder_.empty()) {
            if (oldLocPath_)
                setenv("LOCPATH", oldLocPath_->c_str(), 1);
            else
                unsetenv("LOCPATH");
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }

    bool active() const { return active_; }
    const std::string& how() const { return how_; }

private:
    bool use(const char* name)
    {
        if (!std::setlocale(LC_NUMERIC, name))
            return false;
        active_ = std::strcmp(std::localeconv()->decimal_point, ",") == 0;
        if (!active_)
            std::setlocale(LC_NUMERIC, "C");
        return active_;
    }

    void generate()
    {
        char templ[] = "/tmp/comma_locale_XXXXXX";
        if (!mkdtemp(templ))
            return;
        folder_ = templ;
        const std::string source = folder_ + "/comma.src";
        std::ofstream(source) << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\n"
                                 "grouping -1\nEND LC_NUMERIC\n";
        std::filesystem::create_directory(folder_ + "/comma_test");
        // -c: the other categories are left out on purpose, which localedef
        // warns about (and exits with 1 for) but writes LC_NUMERIC all the same.
        const std::string command =
            "localedef --no-archive -c -i " + source + " " + folder_ + "/comma_test >/dev/null 2>&1";
        [[maybe_unused]] const int status = std::system(command.c_str());
        if (const char* old = std::getenv("LOCPATH"))
            oldLocPath_ = old;
        setenv("LOCPATH", folder_.c_str(), 1);
        if (use("comma_test"))
            how_ = "locale generated with localedef";
    }

    bool active_ = false;
    std::string folder_;
    std::optional<std::string> oldLocPath_;
    std::string how_;
};

TEST(NumberText, ReadingAndWritingDoNotFollowTheLocale)
{
    // The expected values are taken in the C locale, before the switch.
    const std::vector<std::string> texts = readerCases();
    std::vector<Reference> expected;
    for (const std::string& t : texts)
        expected.push_back(referenceFor(t));

    CommaLocale locale;
    if (!locale.active())
        GTEST_SKIP() << "no locale with a decimal comma could be set";
    std::cout << "numeric locale: " << locale.how() << "\n";
    // The locale really is in force: strtod stops at the point.
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);

    int mismatches = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        mapping::number::Number n;
        const std::string& text = texts[i];
        const bool ok = mapping::number::parseNumber(text.data(), text.data() + text.size(), n) ==
                        text.data() + text.size();
        bool same = ok == expected[i].ok;
        if (same && ok)
            same = n.isFloat ? std::memcmp(&n.d, &expected[i].d, sizeof n.d) == 0 : n.i == expected[i].i;
        if (!same && ++mismatches <= 20)
            ADD_FAILURE() << text;
    }
    EXPECT_EQ(mismatches, 0);

    // The whole road, through the adapter: a fraction, an underflow (zero of
    // its sign) and an overflow (the default struct).
    auto targetTime = [](const std::string& number) {
        return fromJson<ControllerConfig>("{\"controller\": 1, \"target_time\": " + number + "}");
    };
    EXPECT_EQ(targetTime("2.5").target_time, 2.5);
    EXPECT_EQ(targetTime("1.5e-400").target_time, 0.0);
    EXPECT_EQ(targetTime("1.5e-400").controller, 1);
    EXPECT_TRUE(std::signbit(targetTime("-1.5e-400").target_time));
    EXPECT_EQ(targetTime("1.5e400").controller, 0);
    EXPECT_EQ(targetTime("-2.5e308").controller, 0);

    RecordedDataEntry e;
    e.desired_pos = {0.5, -1234.5, 1.5e-7};
    e.desired_time = 2.25;
    EXPECT_EQ(toJson(e), msgtest::lines({"{", " \"desired_pos\": [", "  0.5,", "  -1234.5,", "  1.5e-07",
                                         " ],", " \"desired_time\": 2.25", "}"}));
    EXPECT_EQ(formatted(3.14159265), "3.14159");
}

}  // namespace
