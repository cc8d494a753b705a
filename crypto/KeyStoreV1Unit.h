#pragma once

// Runtime key assembly: the "v2:" form's key, put together from masked pieces only when needed.

#include <cstddef>
#include <cstdint>

namespace tevra::crypto {

inline constexpr std::size_t kRuntimeKeySize = 16;

// Fills buffer16 (16 bytes) with the deployment's runtime key, assembled from this unit's masked
// pieces and tables; the key stands nowhere in the program's data in one piece.
// REQUIRES: the caller owns buffer16 and has locked it in memory (SecureBuffer with Lock::Yes),
// and wipes it after its one use. Every temporary of the assembly is wiped before return.
// No state, no error; safe on any thread.
// Only the "v2:" path of the decoder calls it (through FillRuntimeKey of Secrets.h, which lets a
// deployment's secrets file replace the built-in key).
void BuildRuntimeKey(std::uint8_t* buffer16) noexcept;

// The constant data of the assembly. Invariant: every index in selection and permutation is below
// 16 (checked at compile time for the built-in tables; masked to 0..15 for any other tables so
// that a bad table can never index out of bounds).
struct RuntimeKeyTables {
  std::uint8_t maskedPieces[3][16];
  std::uint8_t pieceMasks[3][16];
  std::uint8_t selection[16][2];  // {selector 0..2 (other values leave A[i] zero), byte index}
  std::uint8_t whitening[16];
  std::uint8_t permutation[16];   // buffer[i] = A[permutation[i]]
};

// The temporaries of the assembly: U(0), U(1), U(2) and A. Held by the caller so that tests can
// check they are zeros afterwards; BuildRuntimeKey keeps its own on the stack.
struct RuntimeKeyScratch {
  std::uint8_t unmasked[3][16];
  std::uint8_t assembled[16];
};

// The assembly over the given tables: BuildRuntimeKey is this with the built-in tables.
// On return scratch holds only zeros. For tests and for BuildRuntimeKey only.
void AssembleRuntimeKey(const RuntimeKeyTables& tables, std::uint8_t* buffer16,
                        RuntimeKeyScratch& scratch) noexcept;

// BuildRuntimeKey with the temporaries in the caller's scratch (zeros on return), so that a test
// can see that they were wiped.
void BuildRuntimeKey(std::uint8_t* buffer16, RuntimeKeyScratch& scratch) noexcept;

}  // namespace tevra::crypto
