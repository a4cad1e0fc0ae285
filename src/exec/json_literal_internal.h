// The two halves of the literal reader: the byte-exact reading
// (json_literal.cpp) and the checks without decoding, 64 bytes a round
// (json_literal_check.cpp), which fall back to it; and each way of checking,
// so that tests can hold each against the decoder.
#pragma once

#include "json_literal.h"

namespace brimlet {

// ReadStringLiteral without dst, byte by byte: the verdict and the fault
// every faster check must give.
const unsigned char* CheckLiteralExactly(const unsigned char* open, const unsigned char* end, LiteralFault& fault);

// The fastest check the build and the processor allow.
const unsigned char* CheckLiteral(const unsigned char* open, const unsigned char* end, LiteralFault& fault);

// Each way of checking, with CheckLiteralExactly's result.
namespace literal_check {
const unsigned char* Words(const unsigned char* open, const unsigned char* end, LiteralFault& fault);
#if defined(__x86_64__) || defined(__i386__)
const unsigned char* Sse2(const unsigned char* open, const unsigned char* end, LiteralFault& fault);
// Only where HaveAvx2().
const unsigned char* Avx2(const unsigned char* open, const unsigned char* end, LiteralFault& fault);
bool HaveAvx2();
#endif
}  // namespace literal_check

}  // namespace brimlet
