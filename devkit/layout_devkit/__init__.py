"""Development kit of velmora.qcompiler.mapping.layout.

reference -- the plain-Python transcription of the layout module: the
             oracle the module is compared with, call for call, and the
             baseline it is benchmarked against.
chips     -- chip descriptions in plain Python (PyChip, RecordingChip),
             one generator per chip family (the bundled chips are written
             from them by tools/make_chips.py), random chips, QCIS circuit
             builders, and the generated cases of the layout differentials.
compare   -- the outcome of a call (its result or its exception) in the
             exact form in which two implementations' answers are compared.
"""
