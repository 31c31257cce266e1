/*
 * Tells whether a file is an ELF object for another machine by comparing its header with that of
 * the running program. read_target takes the word size and machine number from a file,
 * foreign_machine_text compares two such targets, and target_name words them for the message. No
 * answer means no mismatch was proved, not that the file would load.
 */
#include "plugin_machine.hpp"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace qel::harness::detail {
namespace {

// What e_machine and the word size say, read from the start of the header.
struct ElfTarget {
  unsigned char word_class = 0;  // ELFCLASS32 or ELFCLASS64
  uint16_t machine = 0;
};

std::optional<ElfTarget> read_target(const std::string& file) {
  // Twenty bytes reach just past e_machine: 16 of e_ident, two of e_type, two of e_machine. Both
  // word sizes share this layout, and a shorter file fails the read.
  unsigned char header[EI_NIDENT + 4] = {};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return std::nullopt;
  // e_machine follows e_type; its bytes are in the file's own order.
  const unsigned char* machine = header + EI_NIDENT + 2;
  ElfTarget target;
  target.word_class = header[EI_CLASS];
  // Bytes 3E 00 in a little-endian file give 62, EM_X86_64; 00 16 in a big-endian one give 22,
  // EM_S390.
  target.machine = header[EI_DATA] == ELFDATA2MSB
                       ? static_cast<uint16_t>(machine[0] << 8 | machine[1])
                       : static_cast<uint16_t>(machine[1] << 8 | machine[0]);
  return target;
}

std::string machine_name(uint16_t machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86-64";
    case EM_386:
      return "x86 (32-bit)";
    case EM_AARCH64:
      return "AArch64";
    case EM_ARM:
      return "ARM (32-bit)";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC64:
      return "PowerPC 64";
    case EM_S390:
      return "IBM Z";
    default:
      return "machine " + std::to_string(machine);
  }
}

std::string target_name(const ElfTarget& target) {
  return machine_name(target.machine) + " (ELF machine " + std::to_string(target.machine) + ", " +
         (target.word_class == ELFCLASS32 ? "32" : "64") + "-bit)";
}

}  // namespace

std::optional<std::string> foreign_machine_text(const std::string& file) {
  static const std::optional<ElfTarget> own = read_target("/proc/self/exe");
  const std::optional<ElfTarget> target = read_target(file);
  if (!own || !target) return std::nullopt;
  // The machine number alone is not enough: 32-bit and 64-bit RISC-V share EM_RISCV.
  if (target->machine == own->machine && target->word_class == own->word_class) return std::nullopt;
  return "not a plug-in for this machine: it is built for " + target_name(*target) +
         ", and this host runs on " + target_name(*own);
}

}  // namespace qel::harness::detail
