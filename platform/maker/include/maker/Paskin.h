// Stand-in for the maker's screen engine "Paskin".
//
// The engine reads a master description (sections "[<name>]" with "LoadControl=" and "File=<script>")
// and the screen script it names. The script is a list of sections; "[Screen <name>]" sections
// describe one screen each, with lines
//   Title=<text>
//   Text=<variable>,<style>...
//   Button=<state variable>,<label>,<command>,<key>[,<key>...]
//   KeyCommand=<key>,<command>
// Other sections (languages, fonts, colours) are kept as they stand and not interpreted.
//
// State: the screen variables (one set for the engine), the screen shown ("APCenterMovie", matched
// to the script's screen names without regard to case), the screen preset ("PrevSetScreenNo"), a
// redraw count ("APUpdate"="SCREEN") and a queue of commands. An injected key raises the commands
// of the buttons of the shown screen that list the key and whose state variable is not "off", and
// of the screen's KeyCommand lines. Tests read all of it through the accessors below; every change
// is also written to "<device root>/.platform/paskin/screen.txt" for the screen viewer, lines
// "<key>=<value>" with backslash, CR and LF escaped as \\, \r and \n: "screen=", "preset=",
// "script=" (the script's Windows path), "redraws=", "commands=" (waiting, '|'-separated) and
// "var.<name>=" for each variable.
//
// Calls may come from any thread.
#pragma once

#include <windows.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define PASKIN_API __attribute__((visibility("default")))

class PASKIN_API CPaskin {
 public:
  static CPaskin* CreateScreenEngine(int screenType, int reserved1, int reserved2, int width, int height);

  virtual ~CPaskin();
  CPaskin(const CPaskin&) = delete;
  CPaskin& operator=(const CPaskin&) = delete;

  // The operations callers use, in the order of their slots.
  virtual BOOL Initialize();
  // `folder` holds the master description "MasterScreenDesc.dat" (empty: the root); `section`
  // names its section. FALSE when the description or the script cannot be read.
  virtual BOOL LoadScreen(const std::wstring& folder, const std::wstring& section, int width, int height);
  virtual BOOL StartScreen();
  virtual BOOL CreateScreenWindow(int x, int y, int width, int height, int show);
  virtual BOOL SetScreenVariable(const std::wstring& name, const std::wstring& value);
  virtual BOOL InjectKey(const std::wstring& keyName);
  // Non-zero when a command waits. The argument is not used.
  virtual int CheckCommand(int wait);
  // The oldest command and the screen it came from; FALSE when none waits.
  virtual BOOL GetCommand(std::wstring& screen, std::wstring& command);
  virtual BOOL ActivateScreen();

  // ---- the stand-in's accessors ----
  std::wstring GetScreenVariable(const std::wstring& name) const;
  std::map<std::wstring, std::wstring> Variables() const;
  // The script's name of the screen shown (the given name when the script has no such screen).
  std::wstring CurrentScreen() const;
  std::wstring PresetScreen() const;
  int RedrawCount() const;
  // Every key injected so far, oldest first.
  std::vector<std::wstring> InjectedKeys() const;
  // Puts a command in the queue as the script would.
  void RaiseCommand(const std::wstring& command);
  // The names of the script's screens, in script order.
  std::vector<std::wstring> ScreenNames() const;
  bool Started() const;
  int ScreenType() const { return m_type; }

  struct Button {
    std::wstring stateVariable;
    std::wstring label;
    std::wstring command;
    std::vector<std::wstring> keys;
  };
  struct Screen {
    std::wstring name;
    std::wstring title;
    std::vector<std::wstring> texts;
    std::vector<Button> buttons;
    std::vector<std::pair<std::wstring, std::wstring>> keyCommands;
  };

 private:
  CPaskin(int type, int width, int height);
  const Screen* FindScreenLocked(const std::wstring& name) const;
  void PublishLocked() const;

  mutable std::mutex m_mutex;
  int m_type;
  int m_width;
  int m_height;
  bool m_initialized = false;
  bool m_windowCreated = false;
  bool m_started = false;
  bool m_active = false;
  std::wstring m_scriptPath;
  std::vector<Screen> m_screens;
  std::map<std::wstring, std::wstring> m_vars;
  std::wstring m_current;
  std::wstring m_preset;
  int m_redraws = 0;
  std::deque<std::pair<std::wstring, std::wstring>> m_commands;
  std::vector<std::wstring> m_keys;
};
