// Every plant file of the fuzz corpus, faulty ones above all, read in this
// build (Debug and sanitizer builds too): a plant, or a refusal in one line
// that names the file; never an abort.
#ifdef VARNEL_GATEWAY_MQTT
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "PlantFile.h"

TEST(PlantCorpus, EveryFileIsReadOrRefusedInOneLine)
{
    const std::filesystem::path dir = std::filesystem::path(VARNEL_SOURCE_DIR) / "fuzz/corpus/plant";
    size_t files = 0, read = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string path = "/nonexistent-corpus/" + entry.path().filename().string();
        Plant plant;
        std::string error;
        ++files;
        if (ReadPlantText(text.str(), path, plant, error)) {
            ++read;
            EXPECT_TRUE(error.empty()) << entry.path();
            EXPECT_FALSE(plant.devices.empty()) << entry.path();
            continue;
        }
        EXPECT_EQ(error.rfind(path + ":", 0), 0u) << entry.path() << ": " << error;
        EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << entry.path() << ": " << error;
    }
    EXPECT_GT(files, 100u);
    EXPECT_GT(read, 0u);
}
// The parser's reason shows the character it saw, a refused target its text:
// a line break or a tab as \xNN.
TEST(PlantCorpus, AControlCharacterShownKeepsTheReasonOneLine)
{
    const struct {
        const char *text, *reason;
    } cases[] = {
        {"l=n\n", "p.toml:1:4: Error while parsing floating-point: expected 'nan', saw 'n\\x0A'"},
        {"l=t\n", "p.toml:1:4: Error while parsing boolean: expected 'true', saw 't\\x0A'"},
        {"l=f\r\n", "p.toml:1:4: Error while parsing boolean: expected 'false', saw 'f\\x0D'"},
        {"l=n\t", "p.toml:1:4: Error while parsing floating-point: expected 'nan', saw 'n\\x09'"},
        {"[[device]]\nname = \"m\"\ntarget = \"\\ntcp://x\"\ntags = [\"a,1,3,0,1\"]\n",
         "p.toml:3:10: target '\\x0Atcp://x': unknown scheme '\\x0Atcp' (tcp, udp, tls, rtu+tcp, ascii+tcp, rtu, "
         "ascii)"},
    };
    for (const auto &c : cases) {
        Plant plant;
        std::string error;
        EXPECT_FALSE(ReadPlantText(c.text, "p.toml", plant, error)) << c.text;
        EXPECT_EQ(error, c.reason);
    }
}
#endif
