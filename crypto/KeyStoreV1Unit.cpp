#include "KeyStoreV1Unit.h"

#include "SecureMemory.h"

namespace tevra::crypto {
namespace {

// Drawn at random by tools/make-runtime-key-tables.py (which reads the key on standard input and
// writes it nowhere) so that they assemble the deployment's runtime key. Neither the key nor its
// SHA-256 (the AES key) appears among these bytes in one piece; tests/crypto scan the built
// library and tool for them.
constexpr RuntimeKeyTables kTables = {
    /* masked pieces */ {
        {0xeb, 0x53, 0x99, 0x42, 0xb7, 0x0b, 0xb2, 0x0e, 0x67, 0x06, 0x4b, 0xdc, 0xba, 0xcf, 0x2a, 0xbd},
        {0x2f, 0x1a, 0xff, 0x8c, 0xd8, 0x80, 0x87, 0x9e, 0x32, 0x79, 0x98, 0xf3, 0xc1, 0x95, 0x8c, 0x1b},
        {0xdf, 0x45, 0x30, 0x9a, 0x93, 0xc6, 0xa5, 0x4f, 0xfd, 0x17, 0xbb, 0x36, 0x56, 0x95, 0xec, 0xe0},
    },
    /* piece masks */ {
        {0x51, 0x7c, 0x91, 0xc9, 0xbd, 0xa4, 0xf7, 0x4a, 0xc6, 0x93, 0xf4, 0x1d, 0xd8, 0x74, 0x16, 0x3f},
        {0x49, 0xde, 0xfe, 0x67, 0xa3, 0x9b, 0xb9, 0xdd, 0x0b, 0x04, 0xaa, 0x03, 0x3d, 0x5e, 0x29, 0x74},
        {0x4f, 0xdd, 0x11, 0xba, 0x1a, 0xd0, 0x7d, 0xd9, 0x5a, 0x66, 0xdf, 0x42, 0xf3, 0xd6, 0xd9, 0x03},
    },
    /* selection (piece, byte) */ {
        {2, 1}, {2, 12}, {0, 15}, {0, 5}, {0, 3}, {0, 10}, {2, 3}, {2, 5},
        {1, 8}, {0, 0}, {1, 15}, {2, 4}, {1, 12}, {0, 13}, {1, 1}, {1, 13},
    },
    /* whitening */ {0x54, 0xa5, 0x21, 0x16, 0x6d, 0xff, 0x5d, 0x0b, 0x50, 0x5b, 0xf6, 0x0d, 0xaf, 0x5e, 0xc5, 0x12},
    /* permutation */ {3, 5, 2, 1, 9, 4, 7, 6, 15, 10, 11, 12, 8, 13, 14, 0},
};

constexpr bool IndicesBelow16(const RuntimeKeyTables& t) {
  for (int i = 0; i < 16; ++i)
    if (t.selection[i][1] >= 16 || t.permutation[i] >= 16) return false;
  return true;
}
static_assert(IndicesBelow16(kTables), "every table index must be below 16");

// Hides the tables' contents from the optimiser: without it the compiler could fold the whole
// assembly into the finished key as an immediate in the code, the key in one piece again.
const RuntimeKeyTables* Opaque(const RuntimeKeyTables* p) noexcept {
  asm volatile("" : "+r"(p));
  return p;
}

}  // namespace

void AssembleRuntimeKey(const RuntimeKeyTables& t, std::uint8_t* buffer16,
                        RuntimeKeyScratch& scratch) noexcept {
  // Unmask each piece into its own temporary.
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 16; ++i)
      scratch.unmasked[k][i] = static_cast<std::uint8_t>(t.maskedPieces[k][i] ^ t.pieceMasks[k][i]);
  // Select the assembled bytes; a selector other than 0, 1, 2 leaves a byte at zero.
  for (int i = 0; i < 16; ++i) scratch.assembled[i] = 0;
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t s = t.selection[i][0];
    const std::uint8_t j = t.selection[i][1] & 0x0F;
    if (s <= 2) scratch.assembled[i] = scratch.unmasked[s][j];
  }
  // The unmasked pieces are no longer needed.
  SecureWipe(scratch.unmasked, sizeof scratch.unmasked);
  // Whiten.
  for (int i = 0; i < 16; ++i) scratch.assembled[i] ^= t.whitening[i];
  // Permute into the caller's (locked) buffer.
  for (int i = 0; i < 16; ++i) buffer16[i] = scratch.assembled[t.permutation[i] & 0x0F];
  // Wipe the assembled bytes.
  SecureWipe(scratch.assembled, sizeof scratch.assembled);
}

void BuildRuntimeKey(std::uint8_t* buffer16, RuntimeKeyScratch& scratch) noexcept {
  AssembleRuntimeKey(*Opaque(&kTables), buffer16, scratch);
}

void BuildRuntimeKey(std::uint8_t* buffer16) noexcept {
  RuntimeKeyScratch scratch;  // wiped by AssembleRuntimeKey before it returns
  BuildRuntimeKey(buffer16, scratch);
}

}  // namespace tevra::crypto
