// The card as the kernel's own exchange callback, for the kernel's tests.
#include "card_sim.h"

#include "ApduChannel.h"

namespace emvtest {

void CardSim::Install() {
  MakeCurrent();
  g_exchangeCallback = &CardSim::Exchange;
}

void CardSim::Remove() {
  Release();
  if (g_exchangeCallback == &CardSim::Exchange) g_exchangeCallback = nullptr;
}

}  // namespace emvtest
