// libchgemu.so is made of the emulation library; this file only names it.
