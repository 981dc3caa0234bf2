"""Development kit of velmora.qcompiler.mapping.layout.

reference -- the plain-Python transcription of the layout module: the
             oracle the module is compared with, call for call, and the
             baseline it is benchmarked against.
chips     -- chip descriptions in plain Python (PyChip, RecordingChip),
             one generator per chip family (the bundled chips are written
             from them by tools/make_chips.py), random chips, QCIS circuit
             builders, the generated cases of the layout differentials,
             and the exact form in which results are compared.
"""
