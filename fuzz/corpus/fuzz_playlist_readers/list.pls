[playlist]
Version=2
NumberOfEntries=2
File1=a.mp3
File2=b.mp3
