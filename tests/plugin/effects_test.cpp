// Each embedded effect program is exactly the bytes of its shader file: line breaks at both ends,
// tabs, semicolons and line endings included.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "plugin/effects/entropy-stretch.effect.hpp"
#include "plugin/gpu-effects.hpp"

namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << path;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(EffectTexts, AreTheBytesOfTheShaderFilesTheyAreNamedAfter) {
    struct EffectCase {
        const char* file;
        const char* text;
    };
    const EffectCase effects[] = {
        {qvl::plugin::poster_effect_name, qvl::plugin::poster_effect_text},
        {qvl::plugin::overlay_effect_name, qvl::plugin::overlay_effect_text},
        {qvl::plugin::trail_effect_name, qvl::plugin::trail_effect_text},
        {"entropy-stretch.effect", qvl::plugin::effects::entropy_stretch_effect},
    };
    for (const EffectCase& c : effects) {
        SCOPED_TRACE(c.file);
        const std::string file = file_bytes(std::string(QVL_EFFECT_SOURCE_DIR) + "/" + c.file);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(std::string(c.text), file);
    }
}

}  // namespace
