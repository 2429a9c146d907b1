// The particle tuning values and their overrides, and the full-feature flag.
#include "controls/QXDustTuning.hpp"
#include "controls/AppFullFeatureTier.hpp"
#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace {
// Gives an environment variable a value, or unsets it for nullopt, until the end of the scope. The
// destructor then puts the old value back, or unsets the name if there was none before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string before the change, since setenv and unsetenv may invalidate the
        // storage getenv points to.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Just the pointer is kept and the destructor reads it again, so the name must outlive the
    // object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};
}  // namespace

TEST(QXDustTuningTest, FieldsInOrderWithTheirDefaults) {
    const QXDustTuning t;
    EXPECT_EQ(QXDustTuning::names().size(), 49u);
    EXPECT_EQ(QXDustTuning::names().front(), "grainsPerPt");
    EXPECT_EQ(QXDustTuning::names().back(), "colorBloomS");
    // Positions count from 0, so the last of the 49 fields is at 48. A field inserted or moved
    // before one of these shifts it and fails the check.
    EXPECT_FLOAT_EQ(t.at(0), 5.5f);
    EXPECT_FLOAT_EQ(t.at(30), 0.62f);  // aMin
    EXPECT_FLOAT_EQ(t.at(41), 64.0f);  // layerH
    EXPECT_FLOAT_EQ(t.at(48), 0.8f);   // colorBloomS
    QXDustTuning u;
    ASSERT_NE(u.field("hlG"), nullptr);
    EXPECT_FLOAT_EQ(*u.field("hlG"), 0.375f);
    EXPECT_EQ(u.field("HLG"), nullptr);
}

TEST(QXDustTuningTest, MalformedItemsAreSkippedOneByOne) {
    struct Case {
        const char* overrides;
        float zone;
        float sizePt;
    } cases[] = {
        {"zone = 20 , , bogus=1, sizePt=x", 20, 1.09f},
        {"zone=20,sizePt=1.4", 20, 1.4f},
        {"zone=20,zone=30", 30, 1.09f},          // a later item wins
        {"zone", 15, 1.09f},                     // no "="
        {"=3,zone=", 15, 1.09f},                 // empty name, empty value
        {"zone=1=2", 15, 1.09f},                 // the value "1=2" does not parse
        {"Zone=3", 15, 1.09f},                   // names are case-sensitive
        {"\tzone\t=\t0x10\t", 16, 1.09f},        // tabs, hexadecimal
        {"zone=2e1,sizePt=1.5x", 20, 1.09f},     // exponent; trailing junk
    };
    for (const auto& c : cases) {
        // A new object for each case, so an override from one case can't reach the next. haze is
        // in none of the strings and must keep its default.
        QXDustTuning t;
        t.applyOverrides(c.overrides);
        EXPECT_FLOAT_EQ(t.zone, c.zone) << c.overrides;
        EXPECT_FLOAT_EQ(t.sizePt, c.sizePt) << c.overrides;
        EXPECT_FLOAT_EQ(t.haze, 0.12f) << c.overrides;
    }
}

TEST(QXDustTuningTest, OverridesStayWithinSaneRanges) {
    QXDustTuning t;
    t.applyOverrides("grainsPerPt=1e9,layerH=-5,zone=nan,spread=inf,colorSatMax=3,crest=-2");
    EXPECT_FLOAT_EQ(t.grainsPerPt, QXDustTuning::kMaxGrainsPerPt);  // would allocate without bound
    EXPECT_FLOAT_EQ(t.layerH, 1.0f);
    EXPECT_FLOAT_EQ(t.zone, 15.0f);    // not finite: the default
    EXPECT_FLOAT_EQ(t.spread, 6.4f);
    EXPECT_FLOAT_EQ(t.colorSatMax, 1.0f);
    EXPECT_FLOAT_EQ(t.crest, -2.0f);   // an experiment may go negative where that is harmless
    // The second call works on the values the first one left. The checks ask for a positive
    // result, not for a particular lower bound.
    t.applyOverrides("zone=0,glowTau=-1");  // lengths the simulation divides by
    EXPECT_GT(t.zone, 0.0f);
    EXPECT_GT(t.glowTau, 0.0f);
}

TEST(QXDustTuningTest, LoadReadsTheEnvironmentAtEachCall) {
    {
        ScopedEnv env("QX_DUST_TUNE", "zone=21");
        EXPECT_FLOAT_EQ(QXDustTuning::load().zone, 21.0f);
    }
    ScopedEnv env("QX_DUST_TUNE", std::nullopt);
    EXPECT_FLOAT_EQ(QXDustTuning::load().zone, 15.0f);
}

TEST(AppFullFeatureTierTest, AskedOnceAndKept) {
    const bool first = appFullFeatureTier();
    EXPECT_EQ(appFullFeatureTier(), first);
    EXPECT_EQ(first, QXPlayerCore::fullFeatureTier());
}
