[
[["speed","0","maxSpeed","60","region","R","from","A","to","B","ogc_fid","0"],
12000,20750,37000,20750]
]
