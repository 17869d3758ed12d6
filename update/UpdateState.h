// The root of the update program's state classes. A state is a static object that registers
// itself under its name; its Process returns the name of the next state.
#pragma once

#include <string>

class CUpdateStateManager;

class CUpdateState {
 public:
  CUpdateState() = default;
  explicit CUpdateState(const std::wstring& name) : m_strStateName(name) {}
  virtual ~CUpdateState() = default;
  CUpdateState(const CUpdateState&) = delete;
  CUpdateState& operator=(const CUpdateState&) = delete;

  virtual void OnEnter() {}
  // The next state's name; the empty name ends the run.
  virtual std::wstring Process(CUpdateStateManager* context) {
    (void)context;
    return std::wstring();
  }
  virtual void OnExit(const std::wstring& next) { (void)next; }

  const std::wstring& GetStateName() const { return m_strStateName; }

 protected:
  std::wstring m_strStateName;
};
