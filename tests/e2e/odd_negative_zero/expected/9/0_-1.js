[
[["speed","30","maxSpeed","60","region","Центр","from","А","to","Б","ogc_fid","0"],
0,124,364,124]
]
