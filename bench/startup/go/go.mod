module onetime

go 1.19
