#include "NamedMailbox.h"

#include <new>

CNamedMailbox::CNamedMailbox() : m_pCurrent(nullptr), m_nCount(0) { m_event.Create(TRUE, FALSE, nullptr); }

CNamedMailbox::~CNamedMailbox() {
  for (MailboxLink* head : {&m_list, &m_free}) {
    while (head->next != head) {
      MailboxLink* l = head->next;
      l->Unlink();
      delete static_cast<CMailboxEntry*>(l);
    }
  }
}

CMailboxEntry* CNamedMailbox::Find(const std::wstring& name) {
  if (name.empty()) return nullptr;
  for (MailboxLink* l = m_list.next; l != &m_list; l = l->next) {
    CMailboxEntry* e = static_cast<CMailboxEntry*>(l);
    if (e->GetName() == name) return e;
  }
  return nullptr;
}

CMailboxEntry* CNamedMailbox::AllocEntry(const std::wstring& name, const MailboxItem& value) {
  CMailboxEntry* e;
  if (m_free.next != &m_free) {
    e = static_cast<CMailboxEntry*>(m_free.next);
    e->Unlink();
  } else {
    e = new (std::nothrow) CMailboxEntry();
    if (!e) return nullptr;
  }
  e->SetName(name);
  e->SetValue(value);
  return e;
}

BOOL CNamedMailbox::Put(const std::wstring& name, const MailboxItem& value) {
  CAutoLock lock(&m_lock);
  if (CMailboxEntry* e = Find(name)) {
    e->SetValue(value);
    return TRUE;
  }
  CMailboxEntry* e = AllocEntry(name, value);
  if (!e) return FALSE;
  e->InsertBefore(&m_list);
  ++m_nCount;
  m_event.Set();
  return TRUE;
}

BOOL CNamedMailbox::Get(const std::wstring& name, MailboxItem& value, int remove) {
  if (m_event.Wait(0) != WAIT_OBJECT_0) return FALSE;
  CAutoLock lock(&m_lock);
  CMailboxEntry* e = Find(name);
  if (!e) return FALSE;
  e->GetValue(value);
  if (remove == 1) {
    if (m_pCurrent == e) m_pCurrent = nullptr;
    e->Unlink();
    e->InsertBefore(m_free.next);
    --m_nCount;
  } else {
    m_pCurrent = e;
  }
  return TRUE;
}
