// Built without the artwork: the programs draw plain stand-ins.
