// The manager's result memory: chains of buffers, freed as a whole by their first buffer.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "XfsManagerStats.h"
#include "xfsadmin.h"

namespace {

struct Buffers {
  std::mutex m;
  std::unordered_map<void*, void*> head;                 // every live buffer -> first of its chain
  std::unordered_map<void*, std::vector<void*>> chain;   // first buffer -> the ones added to it
  std::unordered_set<void*> results;                     // first buffers that are WFSRESULTs
};

Buffers& B() {
  static Buffers* b = new Buffers;  // outlives every static that might free a result at exit
  return *b;
}

void* Allocate(ULONG size, bool zero) {
  // One byte at least, so that every buffer has an address of its own.
  void* p = zero ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
  return p;
}

}  // namespace

HRESULT WINAPI WFMAllocateBuffer(ULONG ulSize, ULONG ulFlags, LPVOID* lppvData) {
  if (!lppvData) return WFS_ERR_INVALID_POINTER;
  *lppvData = nullptr;
  void* p = Allocate(ulSize, (ulFlags & WFS_MEM_ZEROINIT) != 0);
  if (!p) return WFS_ERR_OUT_OF_MEMORY;
  std::lock_guard<std::mutex> lk(B().m);
  B().head[p] = p;
  B().chain[p];
  *lppvData = p;
  return WFS_SUCCESS;
}

HRESULT WINAPI WFMAllocateMore(ULONG ulSize, LPVOID lpvOriginal, LPVOID* lppvData) {
  if (!lppvData) return WFS_ERR_INVALID_POINTER;
  *lppvData = nullptr;
  std::lock_guard<std::mutex> lk(B().m);
  auto it = B().head.find(lpvOriginal);
  if (it == B().head.end()) return WFS_ERR_INVALID_ADDRESS;
  void* first = it->second;
  void* p = Allocate(ulSize, true);
  if (!p) return WFS_ERR_OUT_OF_MEMORY;
  B().head[p] = first;
  B().chain[first].push_back(p);
  *lppvData = p;
  return WFS_SUCCESS;
}

HRESULT WINAPI WFMFreeBuffer(LPVOID lpvData) {
  std::vector<void*> more;
  {
    std::lock_guard<std::mutex> lk(B().m);
    auto it = B().chain.find(lpvData);
    if (it == B().chain.end()) return B().head.count(lpvData) ? WFS_ERR_INVALID_BUFFER : WFS_ERR_INVALID_ADDRESS;
    more = std::move(it->second);
    B().chain.erase(it);
    B().head.erase(lpvData);
    B().results.erase(lpvData);
    for (void* p : more) B().head.erase(p);
  }
  for (void* p : more) std::free(p);
  std::free(lpvData);
  return WFS_SUCCESS;
}

HRESULT WINAPI WFSFreeResult(LPWFSRESULT lpResult) {
  {
    std::lock_guard<std::mutex> lk(B().m);
    if (!B().results.erase(lpResult)) return WFS_ERR_INVALID_RESULT;
  }
  return WFMFreeBuffer(lpResult);
}

namespace xfsmgr {

size_t LiveResults() {
  std::lock_guard<std::mutex> lk(B().m);
  return B().results.size();
}

void AdoptResult(LPWFSRESULT result) {
  std::lock_guard<std::mutex> lk(B().m);
  if (B().chain.count(result)) B().results.insert(result);
}

}  // namespace xfsmgr
