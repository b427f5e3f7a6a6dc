/*
 * The names a built shared object exports, read from its ELF dynamic symbol
 * table, and a test that they are exactly a given interface. For the
 * exported-names tests of the deliverables.
 */
#ifndef BLOCKKIT_CORE_TESTS_SUPPORT_ELF_EXPORTS_H
#define BLOCKKIT_CORE_TESTS_SUPPORT_ELF_EXPORTS_H

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

/* The names a shared object defines in its dynamic symbol table (global or
 * weak bindings, undefined ones left out). Empty on a file it cannot read. */
inline std::set<std::string> definedDynamicNames(const std::string &path, std::string *problem)
{
    std::set<std::string> names;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto fits = [&](uint64_t offset, uint64_t size) { return offset <= bytes.size() && size <= bytes.size() - offset; };
    if (!fits(0, sizeof(Elf64_Ehdr)) || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64) {
        *problem = path + ": not a 64-bit ELF file";
        return names;
    }
    Elf64_Ehdr eh;
    memcpy(&eh, bytes.data(), sizeof eh);
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr))) {
        *problem = path + ": section headers out of the file";
        return names;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    memcpy(sections.data(), bytes.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &s : sections) {
        if (s.sh_type != SHT_DYNSYM) continue;
        if (s.sh_link >= sections.size() || !fits(s.sh_offset, s.sh_size)) break;
        const Elf64_Shdr &strings = sections[s.sh_link];
        if (!fits(strings.sh_offset, strings.sh_size)) break;
        for (uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= s.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            memcpy(&sym, bytes.data() + s.sh_offset + at, sizeof sym);
            int binding = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
                continue;
            if (sym.st_name >= strings.sh_size) continue;
            const char *name = bytes.data() + strings.sh_offset + sym.st_name;
            names.insert(std::string(name, strnlen(name, strings.sh_size - sym.st_name)));
        }
        return names;
    }
    *problem = path + ": no dynamic symbol table";
    return names;
}

/* Both directions of a difference, one line per name. */
inline std::string difference(const std::set<std::string> &built, const std::set<std::string> &expected)
{
    std::string text;
    for (const std::string &n : built)
        if (!expected.count(n)) text += "  exported but not in the interface: " + n + "\n";
    for (const std::string &n : expected)
        if (!built.count(n)) text += "  in the interface but not exported: " + n + "\n";
    return text;
}

inline void expectExports(const std::string &path, const std::set<std::string> &expected)
{
    std::string problem;
    std::set<std::string> built = definedDynamicNames(path, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    EXPECT_EQ(built, expected) << path << "\n" << difference(built, expected);
}

#endif
