/*
 * Checks that the built desktop program carries, in the ELF section named by kInfoPlistSection,
 * exactly the bytes of the property list the recorder tests expect, by reading that section
 * straight out of the binary file on disk.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "info_plist.hpp"
#include "recorder/tests/written_plist.hpp"

namespace {

// The bytes of one named section of a 64-bit ELF file.
std::optional<std::string> elf_section(const std::string& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    const std::string file(std::istreambuf_iterator<char>(in), {});
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    const auto section_at = [&](std::size_t index) {
        Elf64_Shdr section;
        std::memcpy(&section, file.data() + header.e_shoff + index * header.e_shentsize, sizeof section);
        return section;
    };
    // Section names are offsets into the string-table section whose index the header gives in
    // e_shstrndx, so that section's header is read before the loop.
    const Elf64_Shdr names = section_at(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr section = section_at(i);
        // The name is read as a C string, so the comparison stops at the NUL that ends it in the
        // string table.
        if (name == file.c_str() + names.sh_offset + section.sh_name) {
            return file.substr(section.sh_offset, section.sh_size);
        }
    }
    return std::nullopt;
}

}  // namespace

TEST(PropertyList, TheDesktopProgramCarriesTheRecordersListByteForByte) {
    const auto section = elf_section(PALLORIN_BIN_DIR "/pallorin", pallorin::kInfoPlistSection);
    ASSERT_TRUE(section.has_value()) << "no " << pallorin::kInfoPlistSection << " section in pallorin";
    EXPECT_EQ(*section, pallorin::test_support::kWrittenInfoPlist);
}
