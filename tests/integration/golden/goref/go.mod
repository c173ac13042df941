module quillet/golden/goref

go 1.19
