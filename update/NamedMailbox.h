// The state registry: named values in a circular doubly linked list, with a free list for removed
// entries. Put and Get take the registry's lock; Get also needs the registry's event, set by the
// first Put.
#pragma once

#include <windows.h>

#include <string>

#include "UpdateSync.h"

class CUpdateState;

struct MailboxItem {
  std::wstring name;
  CUpdateState* state = nullptr;
};

struct MailboxLink {
  MailboxLink* prev;
  MailboxLink* next;
  MailboxLink() : prev(this), next(this) {}
  void Unlink() {
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
  // Puts this link before `at` (at the tail when `at` is the list's sentinel).
  void InsertBefore(MailboxLink* at) {
    prev = at->prev;
    next = at;
    at->prev->next = this;
    at->prev = this;
  }
};

class CMailboxEntry : public MailboxLink {
 public:
  CMailboxEntry() = default;
  virtual ~CMailboxEntry() = default;
  virtual void SetName(const std::wstring& name) { m_strName = name; }
  virtual const std::wstring& GetName() const { return m_strName; }
  virtual void SetValue(const MailboxItem& value) { m_value = value; }
  virtual void GetValue(MailboxItem& value) const { value = m_value; }

 private:
  MailboxItem m_value;
  std::wstring m_strName;
};

class CNamedMailbox {
 public:
  CNamedMailbox();
  ~CNamedMailbox();
  CNamedMailbox(const CNamedMailbox&) = delete;
  CNamedMailbox& operator=(const CNamedMailbox&) = delete;

  // The first entry of that name in list order; null for the empty name. Caller holds the lock.
  CMailboxEntry* Find(const std::wstring& name);
  // An entry from the free list, or a new one; null when none can be had.
  CMailboxEntry* AllocEntry(const std::wstring& name, const MailboxItem& value);
  BOOL Put(const std::wstring& name, const MailboxItem& value);
  // remove 1 moves the entry to the free list; any other value keeps it as the current entry.
  BOOL Get(const std::wstring& name, MailboxItem& value, int remove);
  int GetCount() const { return m_nCount; }
  CMailboxEntry* GetCurrent() const { return m_pCurrent; }

 private:
  MailboxLink m_list;
  MailboxLink m_free;
  CCritSecLock m_lock;
  CSyncEvent m_event;
  CMailboxEntry* m_pCurrent;
  int m_nCount;
};
