#!/usr/bin/env python3
"""Ticket-printer control scene: a host prints a ticket through the control Tessaly, the XFS
manager and Quellit.

  tessaly_printer.py BUILD [--work DIR]

BUILD is the build folder (its bin/ holds libtessaly.so, tessaly_host, quellit, regtool and the
stand-in libraries). On a fresh device root the scene starts the GEN5 printer simulator
(tools/printer_sim/printer_sim.py) on a pseudo-terminal, runs `quellit` without "SERVICE:" (its XFS
registration and default settings, among them ComPort "COM5"), points "COM5:" at the simulator's
pseudo-terminal (setting PLATFORM_COM5) and runs `tessaly_host`: it loads "Tessaly.dll"
(libtessaly.so), creates the control through DllGetClassObject, advises its event sink and calls
OpenSessionSync, which opens "TicketPrinter" through the XFS manager inside the control (the manager
starts `quellit SERVICE:TicketPrinter`); the host prints a template ticket with SendRawData, ejects
it with ControlMedia and waits; the scene then takes the ticket from the simulated printer, and the
host shows the MediaTaken event and closes the session. The control's events are shown as they
fire. At the end the provider is asked to stop (SIGTERM).

Exit code 0 when the registration ended with 0, the host ended with 0 and the printer received
the ticket.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xfs_printer  # noqa: E402  (the same scene with another application)

if __name__ == "__main__":
    sys.exit(xfs_printer.main("tessaly_host", "the control and the XFS manager", needs=("libtessaly.so",),
                              scene="ticket-printer control scene"))
