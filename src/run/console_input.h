#pragma once

namespace vellastron {

// The wait at the end of the run: discards what is already waiting on
// standard input, then reads one fresh character (with an interactive
// console, until Enter is pressed). At end of input, or with no standard
// input at all, it returns at once. The character is not examined.
void wait_for_enter();

}  // namespace vellastron
